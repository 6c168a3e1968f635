/*
 * Loads the ICU functions the sensor uses from the system's ICU libraries and hands them out
 * through one table built on first use. icu() builds the table once; each function is bound under
 * the versioned symbol name that ICU's headers give it.
 */
#include "shared/sensor-support/IcuRuntime.h"

#include <unicode/uvernum.h>

#include "common/LoadedLibrary.h"

namespace ferrowave::sensor {

namespace {

// ICU's headers rename every function to its versioned symbol ("utext_close" is
// "utext_close_72"); spelling the name through the macro gives that symbol.
#define FERROWAVE_ICU_SYMBOL_TEXT(name) #name
// The second level lets ICU's renaming macro expand the argument first; stringizing it directly
// would give the unversioned name.
#define FERROWAVE_ICU_SYMBOL(name) FERROWAVE_ICU_SYMBOL_TEXT(name)

IcuRuntime load() {
    // The library file names carry the ICU version of the headers compiled against.
    void* common = openLibraryForGood("libicuuc.so." U_ICU_VERSION_SHORT, "ICU");
    void* i18n = openLibraryForGood("libicui18n.so." U_ICU_VERSION_SHORT, "ICU");
    IcuRuntime r{};
// Each field's declared pointer type sets the type that bindFunction fills in.
#define FERROWAVE_ICU_BIND(library, name) bindFunction(library, FERROWAVE_ICU_SYMBOL(name), r.name, "ICU")
    FERROWAVE_ICU_BIND(common, utext_openUTF8);
    FERROWAVE_ICU_BIND(common, utext_close);
    FERROWAVE_ICU_BIND(common, u_strFoldCase);
    FERROWAVE_ICU_BIND(common, u_hasBinaryProperty);
    FERROWAVE_ICU_BIND(common, ubrk_open);
    FERROWAVE_ICU_BIND(common, ubrk_setUText);
    FERROWAVE_ICU_BIND(common, ubrk_first);
    FERROWAVE_ICU_BIND(common, ubrk_next);
    FERROWAVE_ICU_BIND(common, ubrk_close);
    FERROWAVE_ICU_BIND(i18n, uregex_openUText);
    FERROWAVE_ICU_BIND(i18n, uregex_clone);
    FERROWAVE_ICU_BIND(i18n, uregex_close);
    FERROWAVE_ICU_BIND(i18n, uregex_groupCount);
    FERROWAVE_ICU_BIND(i18n, uregex_setUText);
    FERROWAVE_ICU_BIND(i18n, uregex_setRegion64);
    FERROWAVE_ICU_BIND(i18n, uregex_useTransparentBounds);
    FERROWAVE_ICU_BIND(i18n, uregex_useAnchoringBounds);
    FERROWAVE_ICU_BIND(i18n, uregex_lookingAt64);
    FERROWAVE_ICU_BIND(i18n, uregex_hitEnd);
    FERROWAVE_ICU_BIND(i18n, uregex_regionEnd64);
    FERROWAVE_ICU_BIND(i18n, uregex_start64);
    FERROWAVE_ICU_BIND(i18n, uregex_end64);
#undef FERROWAVE_ICU_BIND
    return r;
}

}  // namespace

const IcuRuntime& icu() {
    // Initialised once, even with concurrent callers; if load() throws, the static stays
    // uninitialised and the next call loads again.
    static const IcuRuntime runtime = load();
    return runtime;
}

}  // namespace ferrowave::sensor
