// Cache-size probe over the sysfs cache description of CPU 0.
#include "nuv/util/cpu_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace nuv::cpu_cache {

namespace {

// Length of the well-formed UTF-8 sequence at text[i] and its code point, or
// 0 when the bytes there are not one (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  // Bytes are read as unsigned, since a plain char may be signed and would turn bytes from 0x80 up
  // into negative values.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len;
  // The smallest code point that needs this many bytes; a decoded value below it is an overlong
  // form. C0 80, for instance, decodes to 0, which is under 0x80, and is refused.
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  // The caller keeps i below text.size(), so the subtraction cannot wrap; a sequence cut off by
  // the end of the text counts as malformed.
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low six bits. For E2 80 89 the lead leaves 2, then 2 * 64 +
    // 0 = 128, then 128 * 64 + 9 = 8201, which is U+2009.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Steps from sequence to sequence by the decoded length, so a stray continuation byte is met as a
// lead and fails. Empty text is valid.
bool valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The Unicode White_Space set.
bool is_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Contract: text is valid UTF-8.
std::string_view trim(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    const std::size_t len = decode_utf8(text, 0, cp);
    if (!is_whitespace(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Walks back over continuation bytes to the lead of the last character. There is no bounds
    // check: the contract guarantees a lead byte before the start of the text is passed.
    while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    decode_utf8(text, start, cp);
    if (!is_whitespace(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// An unsigned decimal with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both empty text and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without computing a product that could wrap; max must be at
    // least 9 so that max - digit cannot wrap either. With max 255 and value 25, digit 5 passes
    // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "32K", "8M", "1G" or a plain byte count.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      multiplier = std::uint64_t{1} << 10;
      break;
    case 'M':
    case 'm':
      multiplier = std::uint64_t{1} << 20;
      break;
    case 'G':
    case 'g':
      multiplier = std::uint64_t{1} << 30;
      break;
    default:
      // A final digit means a plain byte count and leaves the multiplier at 1; any other ending
      // makes the whole text unparsable.
      if (text.back() < '0' || text.back() > '9') return std::nullopt;
  }
  if (multiplier != 1) text.remove_suffix(1);
  const auto number = parse_unsigned(text, UINT64_MAX);
  // Dividing the limit keeps the product below from wrapping. "32K" gives 32 * 1024 = 32768, while
  // "K" alone fails because no digits remain.
  if (!number || *number > UINT64_MAX / multiplier) return std::nullopt;
  return *number * multiplier;
}

// Size and level must both parse before anything is written, so a partly readable entry leaves the
// sizes as they were. When two accepted entries describe the same level, the later one visited
// wins.
void fill_from_entry(CacheSizes& sizes, const std::filesystem::path& entry) {
  const auto size_text = read_trimmed(entry / "size");
  if (!size_text) return;
  const auto size = parse_size(*size_text);
  if (!size) return;
  const auto level_text = read_trimmed(entry / "level");
  if (!level_text) return;
  const auto level = parse_unsigned(*level_text, UINT8_MAX);
  if (!level) return;
  const auto type = read_trimmed(entry / "type");
  switch (*level) {
    // A missing type leaves l1 unchanged, because the entry could then be an instruction cache.
    // Levels 2 and 3 are taken whatever the type says.
    case 1:
      // An instruction cache says nothing about the data a block occupies.
      if (type && (*type == "Data" || *type == "Unified")) sizes.l1 = *size;
      break;
    case 2:
      sizes.l2 = *size;
      break;
    case 3:
      sizes.l3 = *size;
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A read of zero bytes is the end of the file, the one way out of the loop that counts as
      // success.
      break;
    } else if (errno != EINTR) {
      // A read interrupted by a signal is simply tried again; other errors discard what was
      // gathered so far.
      ok = false;
      break;
    }
  }
  ::close(fd);
  // The check has to precede trim, which relies on valid UTF-8 to find character boundaries.
  if (!ok || !valid_utf8(contents)) return std::nullopt;
  return std::string(trim(contents));
}

void fill_from(CacheSizes& sizes, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // The error_code forms do not throw for filesystem errors: a directory that cannot be opened
  // skips the loop, and a failed increment ends it with the sizes found so far kept.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("index") || !valid_utf8(name)) continue;
    fill_from_entry(sizes, it->path());
  }
}

CacheSizes probe(const std::filesystem::path& dir) {
  CacheSizes sizes;
  fill_from(sizes, dir);
  // L2 is raised before L3 so that a large L1 carries through both. If only an L1 of 2 MiB was
  // read, the defaults for L2 and L3 both become 2097152.
  sizes.l2 = std::max(sizes.l1, sizes.l2);
  sizes.l3 = std::max(sizes.l2, sizes.l3);
  return sizes;
}

const CacheSizes& cache_sizes() {
  // Function-local statics are initialised once, with concurrent first
  // callers waiting for it.
  static const CacheSizes sizes = probe(kSysfsCacheDir);
  return sizes;
}

}  // namespace nuv::cpu_cache
