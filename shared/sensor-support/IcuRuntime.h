#pragma once
// ICU's C functions that redaction and grapheme counting use, loaded from the system's ICU the
// first time they are needed. A program that links ICU maps its three libraries (and their
// tables) at every start; the sensor agent needs them only to redact a log bundle or to cut an
// over-long text, so they are not mapped for a run that does neither.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace ferrowave::sensor {

// The functions of the ICU the tree was built with; the names are ICU's own (without ICU's
// version suffix). Loading fails with std::runtime_error (the library or a function missing);
// the next call tries again.
struct IcuRuntime {
    decltype(&::utext_openUTF8) utext_openUTF8;
    decltype(&::utext_close) utext_close;
    decltype(&::u_strFoldCase) u_strFoldCase;
    decltype(&::u_hasBinaryProperty) u_hasBinaryProperty;
    decltype(&::ubrk_open) ubrk_open;
    decltype(&::ubrk_setUText) ubrk_setUText;
    decltype(&::ubrk_first) ubrk_first;
    decltype(&::ubrk_next) ubrk_next;
    decltype(&::ubrk_close) ubrk_close;
    decltype(&::uregex_openUText) uregex_openUText;
    decltype(&::uregex_clone) uregex_clone;
    decltype(&::uregex_close) uregex_close;
    decltype(&::uregex_groupCount) uregex_groupCount;
    decltype(&::uregex_setUText) uregex_setUText;
    decltype(&::uregex_setRegion64) uregex_setRegion64;
    decltype(&::uregex_useTransparentBounds) uregex_useTransparentBounds;
    decltype(&::uregex_useAnchoringBounds) uregex_useAnchoringBounds;
    decltype(&::uregex_lookingAt64) uregex_lookingAt64;
    decltype(&::uregex_hitEnd) uregex_hitEnd;
    decltype(&::uregex_regionEnd64) uregex_regionEnd64;
    decltype(&::uregex_start64) uregex_start64;
    decltype(&::uregex_end64) uregex_end64;
};

const IcuRuntime& icu();

}  // namespace ferrowave::sensor
