// The tags that pass between a WAV file's INFO list and libsndfile's strings,
// both ways, and which of them an AIFF file has a place for (libsndfile writes
// NAME, AUTH, ANNO and "(c) " chunks; a FLAC file's Vorbis comments take all).
#pragma once
#include <sndfile.h>

struct InfoTag {
    int type;     // libsndfile's SF_STR_ kind
    const char* id;
    bool inAiff;
};
inline constexpr InfoTag infoTags[] = {
    {SF_STR_TITLE, "INAM", true},   {SF_STR_ARTIST, "IART", true},        {SF_STR_ALBUM, "IPRD", false},
    {SF_STR_TRACKNUMBER, "ITRK", false}, {SF_STR_DATE, "ICRD", false}, {SF_STR_GENRE, "IGNR", false},
    {SF_STR_COPYRIGHT, "ICOP", true}, {SF_STR_COMMENT, "ICMT", true},
};
