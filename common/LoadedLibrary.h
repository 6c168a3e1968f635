#pragma once
// A library loaded the first time it is needed instead of linked, so that a program that never
// needs it does not map it (and the libraries under it) at every start.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace ferrowave {

// Opens `soname` for the rest of the process: it is never closed, since the functions taken from
// it stay in use. Throws std::runtime_error "cannot load <what>: <the loader's reason>".
inline void* openLibraryForGood(const char* soname, const char* what) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("cannot load ") + what + ": " + (why != nullptr ? why : soname));
    }
    return handle;
}

// Points `into` at the library's function `symbol`; throws std::runtime_error "<what> lacks
// <symbol>" when there is none.
template <typename Function>
void bindFunction(void* library, const char* symbol, Function& into, const char* what) {
    void* found = ::dlsym(library, symbol);
    if (found == nullptr) throw std::runtime_error(std::string(what) + " lacks " + symbol);
    into = reinterpret_cast<Function>(found);
}

}  // namespace ferrowave
