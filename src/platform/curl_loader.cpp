// libcurl, loaded on the first call into it rather than with the program.
//
// libcurl brings its TLS, LDAP, SSH and RTMP libraries along, and loading them
// all before main cost about 12 ms of every start, while the client sends no
// request until its window shows. The program is linked against these
// definitions instead of libcurl's; each loads the library once and forwards to
// it. Only the calls the client makes are here.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

constexpr char kLibrary[] = "libcurl.so.4";
constexpr char kNotLoaded[] = "libcurl could not be loaded";

// Callbacks travel as any function pointer; libcurl casts them back.
using AnyFunction = void (*)();

using GlobalInit = CURLcode (*)(long);
using EasyInit = CURL* (*)();
using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyPerform = CURLcode (*)(CURL*);
using EasyGetinfo = CURLcode (*)(CURL*, CURLINFO, ...);
using EasyReset = void (*)(CURL*);
using EasyCleanup = void (*)(CURL*);
using EasyStrerror = const char* (*)(CURLcode);
using SlistAppend = curl_slist* (*)(curl_slist*, const char*);
using SlistFreeAll = void (*)(curl_slist*);
using ShareInit = CURLSH* (*)();
using ShareSetopt = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
using ShareCleanup = CURLSHcode (*)(CURLSH*);
using ShareStrerror = const char* (*)(CURLSHcode);

struct Curl {
  GlobalInit global_init = nullptr;
  EasyInit easy_init = nullptr;
  EasySetopt easy_setopt = nullptr;
  EasyPerform easy_perform = nullptr;
  EasyGetinfo easy_getinfo = nullptr;
  EasyReset easy_reset = nullptr;
  EasyCleanup easy_cleanup = nullptr;
  EasyStrerror easy_strerror = nullptr;
  SlistAppend slist_append = nullptr;
  SlistFreeAll slist_free_all = nullptr;
  ShareInit share_init = nullptr;
  ShareSetopt share_setopt = nullptr;
  ShareCleanup share_cleanup = nullptr;
  ShareStrerror share_strerror = nullptr;
};

template <typename Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

Curl load() {
  // Never closed: handles and callbacks may live until the process ends.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return {};
  }
  Curl curl;
  const bool complete = find(library, "curl_global_init", curl.global_init) &&
                        find(library, "curl_easy_init", curl.easy_init) &&
                        find(library, "curl_easy_setopt", curl.easy_setopt) &&
                        find(library, "curl_easy_perform", curl.easy_perform) &&
                        find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        find(library, "curl_easy_reset", curl.easy_reset) &&
                        find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        find(library, "curl_easy_strerror", curl.easy_strerror) &&
                        find(library, "curl_slist_append", curl.slist_append) &&
                        find(library, "curl_slist_free_all", curl.slist_free_all) &&
                        find(library, "curl_share_init", curl.share_init) &&
                        find(library, "curl_share_setopt", curl.share_setopt) &&
                        find(library, "curl_share_cleanup", curl.share_cleanup) &&
                        find(library, "curl_share_strerror", curl.share_strerror);
  // All or nothing: a half-found library would fail in odd places.
  return complete ? curl : Curl{};
}

// The library's entry points; all empty when it could not be loaded.
const Curl& curl() {
  static const Curl loaded = load();
  return loaded;
}

}  // namespace

// curl's header fixes these signatures, each with an enum as the last named
// parameter before the "...": clang warns that va_start on such a parameter is
// undefined, while its va_start, like GCC's, takes only where the parameter is.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every call below reaches one of these only through a handle or list made by
// the library, so only the calls that make them check that it loaded.

CURLcode curl_global_init(long flags) {
  return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return curl().easy_init ? curl().easy_init() : nullptr;
}

// The option's number says the type of its value; it is read and passed on as
// that type.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = curl().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = curl().easy_setopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = curl().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().easy_perform(handle);
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  const CURLcode code = curl().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

void curl_easy_reset(CURL* handle) {
  curl().easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) {
    curl().easy_cleanup(handle);
  }
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().easy_strerror ? curl().easy_strerror(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) {
    curl().slist_free_all(list);
  }
}

CURLSH* curl_share_init() {
  return curl().share_init ? curl().share_init() : nullptr;
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLSHcode code = CURLSHE_OK;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = curl().share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = curl().share_setopt(share, option, va_arg(args, AnyFunction));
      break;
    default:
      code = curl().share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return share != nullptr ? curl().share_cleanup(share) : CURLSHE_INVALID;
}

const char* curl_share_strerror(CURLSHcode code) {
  return curl().share_strerror ? curl().share_strerror(code) : kNotLoaded;
}
