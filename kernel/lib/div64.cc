// The 64-by-32 division behind do_div: the kernel's own code may use the
// compiler's helpers, a module may not.
#include "asm/div64.h"

u32 __div64_32(u64 *dividend, u32 divisor)
{
	u32 rem = (u32)(*dividend % divisor);
	*dividend /= divisor;
	return rem;
}
