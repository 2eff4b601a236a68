// The kernel's own formatting for printk, where it differs from the C
// library's: %p is the pointer in hex digits, zero-padded to the pointer's
// width when no width is given and without "0x" (eight digits on i386,
// sixteen on the native 64-bit builds, as a 64-bit 2.6 kernel prints
// them), and a null %s prints "<NULL>". The kernel has no floating point;
// everything else is formatted as the C library does.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/internal.h"

namespace {

// Formats one conversion whose argument is already taken.
template <typename T> void put(std::string &out, const std::string &spec, T value)
{
	char small[128];
	int n = snprintf(small, sizeof(small), spec.c_str(), value);
	if (n < 0)
		return;
	if ((size_t)n < sizeof(small)) {
		out.append(small, n);
		return;
	}
	std::string big(n + 1, '\0');
	snprintf(big.data(), big.size(), spec.c_str(), value);
	out.append(big.data(), n);
}

}  // namespace

std::string emu_format(const char *fmt, va_list ap)
{
	std::string out;
	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out.push_back(*p);
			continue;
		}
		const char *start = p++;
		std::string flags;
		while (*p && strchr("-+ #0", *p))
			flags.push_back(*p++);
		int width = -1, precision = -1;
		if (*p == '*') {
			width = va_arg(ap, int);
			p++;
		} else if (*p >= '0' && *p <= '9') {
			width = 0;
			while (*p >= '0' && *p <= '9')
				width = width * 10 + (*p++ - '0');
		}
		if (*p == '.') {
			p++;
			precision = 0;
			if (*p == '*') {
				precision = va_arg(ap, int);
				p++;
			} else {
				while (*p >= '0' && *p <= '9')
					precision = precision * 10 + (*p++ - '0');
			}
		}
		std::string length;
		while (*p && strchr("hlLqjzt", *p))
			length.push_back(*p++);
		if (!*p) {
			out.append(start);
			break;
		}
		const char conv = *p;
		auto spec = [&](const std::string &len, char c) {
			std::string s = "%" + flags;
			if (width >= 0)
				s += std::to_string(width);
			if (precision >= 0)
				s += "." + std::to_string(precision);
			return s + len + c;
		};
		switch (conv) {
		case '%':
			out.push_back('%');
			break;
		case 'c':
			put(out, spec("", 'c'), va_arg(ap, int));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			put(out, spec("", 's'), s ? s : "<NULL>");
			break;
		}
		case 'p': {
			void *ptr = va_arg(ap, void *);
			if (width < 0) {
				width = 2 * sizeof(void *);
				flags += '0';
			}
			put(out, spec("l", 'x'), (unsigned long)(uintptr_t)ptr);
			break;
		}
		case 'd':
		case 'i':
			if (length == "ll" || length == "L" || length == "q" || length == "j")
				put(out, spec("ll", conv), va_arg(ap, long long));
			else if (length == "l" || length == "z" || length == "t")
				put(out, spec("l", conv), va_arg(ap, long));
			else
				put(out, spec(length, conv), va_arg(ap, int));
			break;
		case 'u':
		case 'x':
		case 'X':
		case 'o':
			if (length == "ll" || length == "L" || length == "q" || length == "j")
				put(out, spec("ll", conv), va_arg(ap, unsigned long long));
			else if (length == "l" || length == "z" || length == "t")
				put(out, spec("l", conv), va_arg(ap, unsigned long));
			else
				put(out, spec(length, conv), va_arg(ap, unsigned int));
			break;
		case 'n':
			(void)va_arg(ap, void *);	// the kernel ignores it
			break;
		default:
			// Not a conversion the kernel knows: printed as it stands.
			out.append(start, p + 1);
			break;
		}
	}
	return out;
}
