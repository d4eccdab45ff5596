// The tags that pass between a WAV file's INFO list and libsndfile's strings,
// both ways, and which of them an AIFF file has a place for (libsndfile writes
// NAME, AUTH, ANNO and "(c) " chunks; a FLAC file's Vorbis comments take all).
#pragma once
#include <sndfile.h>

struct InfoTag {
    int type;  // libsndfile's SF_STR_ kind
    const char* id;
    const char* name;  // for messages
    bool inAiff;
};
inline constexpr InfoTag infoTags[] = {
    {SF_STR_TITLE, "INAM", "title", true},         {SF_STR_ARTIST, "IART", "artist", true},
    {SF_STR_ALBUM, "IPRD", "album", false},        {SF_STR_TRACKNUMBER, "ITRK", "track number", false},
    {SF_STR_DATE, "ICRD", "date", false},          {SF_STR_GENRE, "IGNR", "genre", false},
    {SF_STR_COPYRIGHT, "ICOP", "copyright", true}, {SF_STR_COMMENT, "ICMT", "comment", true},
};
