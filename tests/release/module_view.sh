#!/bin/sh
# Compiles small module sources against the kernel headers of several
# releases: an interface must build where its release has it and fail to
# build where it does not, so a module using a newer call is caught.
# Usage: module_view.sh <c++ compiler> <kernel include dir> [flags...]
cxx=$1
inc=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/linux"
failed=0

# release  expect(ok|fail)  code
cases='
2.6.13 fail #include <linux/slab.h>\nvoid *f(void) { return kzalloc(8, GFP_KERNEL); }
2.6.14 ok   #include <linux/slab.h>\nvoid *f(void) { return kzalloc(8, GFP_KERNEL); }
2.6.14 fail #include <asm/atomic.h>\nint f(atomic_t *v) { return atomic_cmpxchg(v, 0, 1); }
2.6.15 ok   #include <asm/atomic.h>\nint f(atomic_t *v) { return atomic_cmpxchg(v, 0, 1); }
2.6.15 fail #include <linux/mutex.h>\nstatic DEFINE_MUTEX(m);\nvoid f(void) { mutex_lock(&m); }
2.6.16 ok   #include <linux/mutex.h>\nstatic DEFINE_MUTEX(m);\nvoid f(void) { mutex_lock(&m); }
2.6.22 ok   #include <linux/slab.h>\nkmem_cache_t *c;
2.6.23 fail #include <linux/slab.h>\nkmem_cache_t *c;
2.6.14 fail #include <linux/slab.h>\nvoid f(struct kmem_cache *c) { kmem_cache_destroy(c); }
2.6.14 ok   #include <linux/slab.h>\nvoid f(struct kmem_cache_s *c) { kmem_cache_destroy(c); }
2.6.15 ok   #include <linux/slab.h>\nvoid f(struct kmem_cache *c) { kmem_cache_destroy(c); }
2.6.25 fail #include <linux/semaphore.h>\nstruct semaphore s;
2.6.26 ok   #include <linux/semaphore.h>\nstruct semaphore s;
2.6.27 ok   #include <asm/semaphore.h>\nstruct semaphore s;
2.6.28 fail #include <asm/semaphore.h>\nstruct semaphore s;
2.6.12 ok   #include <linux/fs.h>\nstruct block_device b;
2.6.30 ok   #include <linux/fs.h>\nstruct block_device b;
'
IFS='
'
for line in $cases; do
	release=${line%% *}
	rest=${line#* }
	expect=${rest%% *}
	code=$(printf '%s' "${rest#* }" | sed 's/^ *//')
	sub=${release##*.}
	cat >"$work/linux/version.h" <<V
#define LINUX_VERSION_CODE ((2 << 16) + (6 << 8) + $sub)
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define UTS_RELEASE "$release"
V
	printf '%b\n' "$code" >"$work/m.cpp"
	if "$cxx" "$@" -D__KERNEL__ -DMODULE -nostdinc -nostdinc++ -I"$work" -I"$inc" -fsyntax-only "$work/m.cpp" 2>"$work/err"; then
		got=ok
	else
		got=fail
	fi
	if [ "$got" != "$expect" ]; then
		echo "$release: expected $expect, got $got for:"
		cat "$work/m.cpp"
		cat "$work/err"
		failed=1
	fi
done
exit $failed
