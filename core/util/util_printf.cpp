// The printf-style formatter of the utility library: one core that hands
// each output character to a callback, and the buffer forms built on it.
//
// Integers, characters, strings and pointers are formatted here with the
// same results as the C library's printf; a NULL string prints
// "(null pointer)". The floating conversions and the wide %lc / %ls are
// handed to the C library one conversion at a time (a stack buffer, or a
// heap block for a very long result).
#include <climits>
#include <cstring>
#include <cwchar>

#include "core/heap/heap.h"
#include "core/util/util.h"

namespace {

constexpr char DIGITS_LOWER[] = "0123456789abcdef";
constexpr char DIGITS_UPPER[] = "0123456789ABCDEF";
constexpr char NULL_STRING_TEXT[] = "(null pointer)";
constexpr char NULL_POINTER_TEXT[] = "(nil)";

enum length_mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_BIG_L };

struct conv_spec {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  int width = 0;
  int precision = -1;  // -1 when none
  length_mod length = LEN_NONE;
};

struct sink {
  util_output_fn output;
  void *user;
  long long count;
};

void put(sink &s, char c) {
  s.output(s.user, c);
  s.count++;
}

void put_repeat(sink &s, char c, long long n) {
  for (long long i = 0; i < n; i++) put(s, c);
}

void put_text(sink &s, const char *text, size_t n) {
  for (size_t i = 0; i < n; i++) put(s, text[i]);
}

// Pads a field of n characters to the width.
void pad_before(sink &s, const conv_spec &sp, long long n) {
  if (!sp.left && sp.width > n) put_repeat(s, ' ', sp.width - n);
}
void pad_after(sink &s, const conv_spec &sp, long long n) {
  if (sp.left && sp.width > n) put_repeat(s, ' ', sp.width - n);
}

void format_integer(sink &s, const conv_spec &sp, uintmax_t magnitude, bool negative, bool is_signed,
                    int base, bool upper, bool pointer) {
  const char *digits = upper ? DIGITS_UPPER : DIGITS_LOWER;
  char buffer[sizeof(uintmax_t) * 3 + 2];
  int ndigits = 0;
  uintmax_t v = magnitude;
  while (v != 0) {
    buffer[sizeof(buffer) - 1 - ndigits] = digits[v % base];
    v /= base;
    ndigits++;
  }
  // A precision of 0 prints no digits for 0; otherwise at least one.
  long long precision = sp.precision < 0 ? 1 : sp.precision;
  long long zeros = precision > ndigits ? precision - ndigits : 0;
  // '#' with octal: the first digit is a 0 (digits never start with one).
  if (base == 8 && sp.alt && zeros == 0) zeros = 1;

  char sign = 0;
  if (is_signed) {
    if (negative)
      sign = '-';
    else if (sp.plus)
      sign = '+';
    else if (sp.space)
      sign = ' ';
  }
  const char *prefix = "";
  if (base == 16 && (sp.alt || pointer) && magnitude != 0) prefix = upper ? "0X" : "0x";
  long long prefix_len = static_cast<long long>(strlen(prefix));

  long long body = (sign ? 1 : 0) + prefix_len + zeros + ndigits;
  // '0' pads with zeros after the sign and prefix, unless '-' or a precision.
  if (sp.zero && !sp.left && sp.precision < 0 && sp.width > body) {
    zeros += sp.width - body;
    body = sp.width;
  }
  pad_before(s, sp, body);
  if (sign) put(s, sign);
  put_text(s, prefix, static_cast<size_t>(prefix_len));
  put_repeat(s, '0', zeros);
  put_text(s, buffer + sizeof(buffer) - ndigits, static_cast<size_t>(ndigits));
  pad_after(s, sp, body);
}

void format_string(sink &s, const conv_spec &sp, const char *text) {
  if (text == nullptr) text = NULL_STRING_TEXT;
  size_t n = sp.precision < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(sp.precision));
  pad_before(s, sp, static_cast<long long>(n));
  put_text(s, text, n);
  pad_after(s, sp, static_cast<long long>(n));
}

// Formats one conversion with the C library; conversion_text is the whole
// conversion ("%-10.3Lf"), already checked to hold only printf characters.
template <typename T>
void format_by_library(sink &s, const char *conversion_text, T value) {
  char local[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(local, sizeof(local), conversion_text, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(local)) {
    put_text(s, local, static_cast<size_t>(n));
    return;
  }
  char *big = static_cast<char *>(heap_malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    put_text(s, local, sizeof(local) - 1);  // what fitted: better than nothing
    return;
  }
  snprintf(big, static_cast<size_t>(n) + 1, conversion_text, value);
#pragma GCC diagnostic pop
  put_text(s, big, static_cast<size_t>(n));
  heap_free(big);
}

// Reads a decimal number (width or precision), saturating at INT_MAX.
int read_number(const char *&p) {
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < INT_MAX) v = v * 10 + (*p - '0');
    p++;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

uintmax_t take_unsigned(va_list &args, length_mod length) {
  switch (length) {
    case LEN_HH:
      return static_cast<unsigned char>(va_arg(args, unsigned int));
    case LEN_H:
      return static_cast<unsigned short>(va_arg(args, unsigned int));
    case LEN_L:
      return va_arg(args, unsigned long);
    case LEN_LL:
      return va_arg(args, unsigned long long);
    case LEN_J:
      return va_arg(args, uintmax_t);
    case LEN_Z:
      return va_arg(args, size_t);
    case LEN_T:
      return static_cast<uintmax_t>(va_arg(args, ptrdiff_t));
    default:
      return va_arg(args, unsigned int);
  }
}

intmax_t take_signed(va_list &args, length_mod length) {
  switch (length) {
    case LEN_HH:
      return static_cast<signed char>(va_arg(args, int));
    case LEN_H:
      return static_cast<short>(va_arg(args, int));
    case LEN_L:
      return va_arg(args, long);
    case LEN_LL:
      return va_arg(args, long long);
    case LEN_J:
      return va_arg(args, intmax_t);
    case LEN_Z:
      return static_cast<intmax_t>(va_arg(args, size_t));
    case LEN_T:
      return va_arg(args, ptrdiff_t);
    default:
      return va_arg(args, int);
  }
}

// Builds "%<flags><width>.<precision><length><conversion>" for the library.
void build_conversion(char *out, size_t size, const conv_spec &sp, char conversion) {
  char flags[6];
  int nf = 0;
  if (sp.left) flags[nf++] = '-';
  if (sp.plus) flags[nf++] = '+';
  if (sp.space) flags[nf++] = ' ';
  if (sp.alt) flags[nf++] = '#';
  if (sp.zero) flags[nf++] = '0';
  flags[nf] = 0;
  const char *length = sp.length == LEN_BIG_L ? "L" : sp.length == LEN_L ? "l" : "";
  if (sp.precision >= 0)
    snprintf(out, size, "%%%s%d.%d%s%c", flags, sp.width, sp.precision, length, conversion);
  else
    snprintf(out, size, "%%%s%d%s%c", flags, sp.width, length, conversion);
}

void buffer_output(void *user, char c) {
  char **cursor = static_cast<char **>(user);
  *(*cursor)++ = c;
}

struct bounded_buffer {
  char *buffer;
  size_t size;
  size_t used;
};

void bounded_output(void *user, char c) {
  auto *b = static_cast<bounded_buffer *>(user);
  if (b->used + 1 < b->size) b->buffer[b->used] = c;
  b->used++;
}

}  // namespace

int util_printf_core(util_output_fn output, void *user, const char *format, va_list args) {
  if (output == nullptr || format == nullptr) return -1;
  sink s{output, user, 0};
  va_list ap;
  va_copy(ap, args);
  const char *p = format;
  while (*p != 0) {
    if (*p != '%') {
      put(s, *p++);
      continue;
    }
    const char *start = p++;
    conv_spec sp;
    for (;; p++) {
      if (*p == '-')
        sp.left = true;
      else if (*p == '+')
        sp.plus = true;
      else if (*p == ' ')
        sp.space = true;
      else if (*p == '#')
        sp.alt = true;
      else if (*p == '0')
        sp.zero = true;
      else if (*p == '\'')
        continue;  // grouping: nothing in the C locale
      else
        break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        sp.left = true;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      sp.width = w;
      p++;
    } else {
      sp.width = read_number(p);
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        int prec = va_arg(ap, int);
        sp.precision = prec < 0 ? -1 : prec;
        p++;
      } else {
        sp.precision = read_number(p);
      }
    }
    switch (*p) {
      case 'h':
        p++;
        if (*p == 'h') {
          sp.length = LEN_HH;
          p++;
        } else
          sp.length = LEN_H;
        break;
      case 'l':
        p++;
        if (*p == 'l') {
          sp.length = LEN_LL;
          p++;
        } else
          sp.length = LEN_L;
        break;
      case 'q':
        sp.length = LEN_LL;
        p++;
        break;
      case 'j':
        sp.length = LEN_J;
        p++;
        break;
      case 'z':
      case 'Z':
        sp.length = LEN_Z;
        p++;
        break;
      case 't':
        sp.length = LEN_T;
        p++;
        break;
      case 'L':
        sp.length = LEN_BIG_L;
        p++;
        break;
      default:
        break;
    }
    char conversion = *p;
    if (conversion == 0) {
      // A conversion cut off by the end of the format is printed as it is.
      put_text(s, start, static_cast<size_t>(p - start));
      break;
    }
    p++;
    switch (conversion) {
      case 'd':
      case 'i': {
        intmax_t v = take_signed(ap, sp.length);
        uintmax_t magnitude = v < 0 ? static_cast<uintmax_t>(0) - static_cast<uintmax_t>(v)
                                    : static_cast<uintmax_t>(v);
        format_integer(s, sp, magnitude, v < 0, true, 10, false, false);
        break;
      }
      case 'u':
        format_integer(s, sp, take_unsigned(ap, sp.length), false, false, 10, false, false);
        break;
      case 'o':
        format_integer(s, sp, take_unsigned(ap, sp.length), false, false, 8, false, false);
        break;
      case 'x':
        format_integer(s, sp, take_unsigned(ap, sp.length), false, false, 16, false, false);
        break;
      case 'X':
        format_integer(s, sp, take_unsigned(ap, sp.length), false, false, 16, true, false);
        break;
      case 'p': {
        void *ptr = va_arg(ap, void *);
        if (ptr == nullptr) {
          conv_spec text_spec = sp;
          text_spec.precision = -1;
          format_string(s, text_spec, NULL_POINTER_TEXT);
        } else {
          format_integer(s, sp, reinterpret_cast<uintptr_t>(ptr), false, true, 16, false, true);
        }
        break;
      }
      case 'c':
        if (sp.length == LEN_L) {
          char text[40];
          build_conversion(text, sizeof(text), sp, 'c');
          format_by_library(s, text, static_cast<wint_t>(va_arg(ap, wint_t)));
        } else {
          char c = static_cast<char>(va_arg(ap, int));
          pad_before(s, sp, 1);
          put(s, c);
          pad_after(s, sp, 1);
        }
        break;
      case 's':
        if (sp.length == LEN_L) {
          char text[40];
          build_conversion(text, sizeof(text), sp, 's');
          const wchar_t *w = va_arg(ap, const wchar_t *);
          if (w == nullptr)
            format_string(s, sp, nullptr);
          else
            format_by_library(s, text, w);
        } else {
          format_string(s, sp, va_arg(ap, const char *));
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        char text[40];
        build_conversion(text, sizeof(text), sp, conversion);
        if (sp.length == LEN_BIG_L)
          format_by_library(s, text, va_arg(ap, long double));
        else
          format_by_library(s, text, va_arg(ap, double));
        break;
      }
      case 'n':
        (void)va_arg(ap, void *);  // not supported: nothing is stored
        break;
      case '%':
        put(s, '%');
        break;
      default:
        // Unknown conversion: printed as written.
        put_text(s, start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(ap);
  return s.count > INT_MAX ? -1 : static_cast<int>(s.count);
}

int util_sprintf(char *buffer, const char *format, ...) {
  if (buffer == nullptr) return -1;
  char *cursor = buffer;
  va_list args;
  va_start(args, format);
  int n = util_printf_core(buffer_output, &cursor, format, args);
  va_end(args);
  *cursor = 0;
  return n;
}

int util_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  if (buffer == nullptr) size = 0;
  bounded_buffer b{buffer, size, 0};
  int n = util_printf_core(bounded_output, &b, format, args);
  if (size > 0) buffer[b.used < size ? b.used : size - 1] = 0;
  return n;
}

int util_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = util_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}
