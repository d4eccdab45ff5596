#include "wav/tagText.h"

#include <iconv.h>

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at text[at], or 0 when none a Vorbis
// comment takes begins there.
size_t sequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    // The shortest form only, no surrogate, nothing beyond U+10FFFF; libFLAC
    // also refuses the noncharacters U+FFFE and U+FFFF.
    const unsigned second = byte(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90) || (lead == 0xEF && second == 0xBF && byte(2) >= 0xBE))
        return 0;
    return length;
}

// Windows Latin-1's characters at 0x80 ... 0x9F; its five unassigned bytes
// stand for the C1 controls of the same number, as in ISO 8859-1.
constexpr char16_t windows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void appendUtf8(std::string* out, char32_t point) {
    if (point < 0x80) {
        out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | point >> 6));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | point >> 12));
        out->push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

std::string fromWindows1252(std::string_view text) {
    std::string utf8;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        appendUtf8(&utf8, byte >= 0x80 && byte < 0xA0 ? windows1252High[byte - 0x80] : char32_t{byte});
    }
    return utf8;
}

// Any other code page through the system's converter, by the name glibc
// gives the Windows numbers: ISO-8859-n for 28591 ... 28605, CPn otherwise.
bool fromCodePage(std::string_view text, uint16_t codePage, std::string* utf8) {
    char name[16];
    if (codePage >= 28591 && codePage <= 28605)
        std::snprintf(name, sizeof name, "ISO-8859-%d", codePage - 28590);
    else
        std::snprintf(name, sizeof name, "CP%u", unsigned{codePage});
    iconv_t converter = iconv_open("UTF-8", name);
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    // A byte of any code page becomes four bytes of UTF-8 at most.
    std::string out(4 * text.size() + 16, '\0');
    char* in = const_cast<char*>(text.data());
    char* at = out.data();
    size_t inLeft = text.size(), outLeft = out.size();
    const bool converted = iconv(converter, &in, &inLeft, &at, &outLeft) != static_cast<size_t>(-1) && inLeft == 0 &&
                           iconv(converter, nullptr, nullptr, &at, &outLeft) != static_cast<size_t>(-1);
    iconv_close(converter);
    if (!converted) return false;
    out.resize(out.size() - outLeft);
    *utf8 = std::move(out);
    return true;
}

}  // namespace

bool isCommentText(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool convertToCommentText(std::string_view text, uint16_t codePage, std::string* utf8) {
    constexpr uint16_t utf8Page = 65001, windowsLatin1 = 1252;
    if (codePage == 0 || codePage == utf8Page) {
        if (isCommentText(text)) {
            *utf8 = std::string(text);
            return true;
        }
        if (codePage == utf8Page) return false;
    }
    if (codePage == 0 || codePage == windowsLatin1) {
        *utf8 = fromWindows1252(text);
        return true;
    }
    std::string converted;
    if (!fromCodePage(text, codePage, &converted) || !isCommentText(converted)) return false;
    *utf8 = std::move(converted);
    return true;
}

size_t cutTextLength(std::string_view text, size_t most) {
    if (text.size() <= most) return text.size();
    if (!isCommentText(text)) return most;
    size_t length = most;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}
