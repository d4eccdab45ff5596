// The text of a tag as the containers that libsndfile writes can take it: a
// FLAC file's Vorbis comments hold UTF-8 alone (libsndfile crashes on any other
// text, which libFLAC refuses), and libsndfile reads an AIFF file's names and
// text chunks into buffers of fixed sizes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Whether text is UTF-8 that a Vorbis comment takes: well formed, shortest
// forms only, no surrogates and neither U+FFFE nor U+FFFF.
bool isCommentText(std::string_view text);

// The text of a WAV file's tag as UTF-8, read in the file's code page (the
// Windows number of its CSET chunk; 0 when it names none): true when it is
// converted, false when it is no text of that page, or of a page the system
// does not convert. Without a code page, UTF-8 stays as it is and any other text is
// read as Windows Latin-1 (code page 1252, whose printable characters include
// ISO 8859-1's), as RIFF defines a file without one.
bool convertToCommentText(std::string_view text, uint16_t codePage, std::string* utf8);

// The length of text's longest start of at most most bytes that ends between
// two characters of UTF-8 text (between any two bytes of other text).
size_t cutTextLength(std::string_view text, size_t most);
