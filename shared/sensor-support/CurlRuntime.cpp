#include "shared/sensor-support/CurlRuntime.h"

#include <stdexcept>

#include "common/LoadedLibrary.h"

namespace ferrowave::sensor {

namespace {

CurlRuntime load() {
    // The soname the tree was built against (libcurl's ABI has kept it since 2006).
    void* library = openLibraryForGood("libcurl.so.4", "libcurl");
    CurlRuntime r{};
#define FERROWAVE_CURL_BIND(name) bindFunction(library, "curl_" #name, r.name, "libcurl")
    FERROWAVE_CURL_BIND(easy_init);
    FERROWAVE_CURL_BIND(easy_setopt);
    FERROWAVE_CURL_BIND(easy_perform);
    FERROWAVE_CURL_BIND(easy_getinfo);
    FERROWAVE_CURL_BIND(easy_reset);
    FERROWAVE_CURL_BIND(easy_cleanup);
    FERROWAVE_CURL_BIND(easy_strerror);
    FERROWAVE_CURL_BIND(slist_append);
    FERROWAVE_CURL_BIND(slist_free_all);
    FERROWAVE_CURL_BIND(url);
    FERROWAVE_CURL_BIND(url_set);
    FERROWAVE_CURL_BIND(url_get);
    FERROWAVE_CURL_BIND(url_cleanup);
    FERROWAVE_CURL_BIND(free);
    FERROWAVE_CURL_BIND(version_info);
#undef FERROWAVE_CURL_BIND
    decltype(&::curl_global_init) globalInit = nullptr;
    bindFunction(library, "curl_global_init", globalInit, "libcurl");
    // Before any handle exists, once: the static below is built by one thread only.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
    return r;
}

}  // namespace

const CurlRuntime& curlApi() {
    static const CurlRuntime runtime = load();
    return runtime;
}

}  // namespace ferrowave::sensor
