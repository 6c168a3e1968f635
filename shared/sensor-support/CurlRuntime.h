#pragma once
// libcurl's functions, loaded from the system's libcurl the first time a program makes an HTTP
// call or reads a URL. Linked, libcurl maps some thirty libraries (two TLS stacks, LDAP,
// Kerberos, SSH) at every start and keeps their pages resident; the tray application runs all
// day and makes no call at all until the WLAN Pi is plugged in or a sensor is paired.
#include <curl/curl.h>

namespace ferrowave::sensor {

// The names are libcurl's own without the "curl_" prefix. Loading fails with std::runtime_error
// (the library or a function missing); the next call tries again. curl_global_init has run
// once the functions are returned.
struct CurlRuntime {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
    decltype(&::curl_version_info) version_info;
};

const CurlRuntime& curlApi();

// Owners for what libcurl hands out.
struct CurlEasyDeleter {
    void operator()(CURL* h) const { curlApi().easy_cleanup(h); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curlApi().url_cleanup(u); }
};

}  // namespace ferrowave::sensor
