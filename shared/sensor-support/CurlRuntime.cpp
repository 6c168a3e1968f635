#include "shared/sensor-support/CurlRuntime.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace ferrowave::sensor {

namespace {

template <typename Function>
void bindFunction(void* library, const char* symbol, Function& into) {
    void* found = ::dlsym(library, symbol);
    if (found == nullptr) throw std::runtime_error(std::string("libcurl lacks ") + symbol);
    into = reinterpret_cast<Function>(found);
}

CurlRuntime load() {
    // The soname the tree was built against (libcurl's ABI has kept it since 2006). Never
    // closed: handles and the global state live until the process ends.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("cannot load libcurl: ") + (why != nullptr ? why : "libcurl.so.4"));
    }
    CurlRuntime r{};
#define FERROWAVE_CURL_BIND(name) bindFunction(library, "curl_" #name, r.name)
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
    bindFunction(library, "curl_global_init", globalInit);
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
