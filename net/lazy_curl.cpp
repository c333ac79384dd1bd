// libcurl, loaded on first use instead of at program start.
//
// A program that links this object (and links with --as-needed) gets the
// libcurl functions that net/ calls from here rather than from libcurl.so.4
// itself. The first call opens libcurl.so.4 with dlopen and each function
// forwards to the library's own, so requests behave exactly as if libcurl
// were linked. Until then neither libcurl nor its TLS, Kerberos, LDAP and SSH
// libraries are mapped: the window shows sooner and holds some 5 MiB less
// (measured: docs/performance.md). The first request pays for the load once,
// a few milliseconds.
//
// When libcurl.so.4 cannot be loaded, curl_global_init and the other calls
// fail as libcurl's do when it runs out of resources (CURLE_FAILED_INIT,
// nullptr, CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY), so every request gets
// no response; nothing crashes. A function of libcurl that net/ starts to
// call without adding it here makes the linker keep libcurl.so.4 as a
// dependency; tests/app checks that the tool does not name it.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_share_cleanup) shareCleanup = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  bool loaded = false;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

CurlLibrary LoadCurl() {
  CurlLibrary curl;
  // Kept open for the program's life: libcurl's own state lives in it.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return curl;
  curl.loaded = Resolve(library, "curl_global_init", curl.globalInit) &&
                Resolve(library, "curl_global_cleanup", curl.globalCleanup) &&
                Resolve(library, "curl_easy_init", curl.easyInit) &&
                Resolve(library, "curl_easy_cleanup", curl.easyCleanup) &&
                Resolve(library, "curl_easy_reset", curl.easyReset) &&
                Resolve(library, "curl_easy_setopt", curl.easySetopt) &&
                Resolve(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                Resolve(library, "curl_easy_strerror", curl.easyStrerror) &&
                Resolve(library, "curl_multi_init", curl.multiInit) &&
                Resolve(library, "curl_multi_cleanup", curl.multiCleanup) &&
                Resolve(library, "curl_multi_add_handle", curl.multiAddHandle) &&
                Resolve(library, "curl_multi_remove_handle", curl.multiRemoveHandle) &&
                Resolve(library, "curl_multi_perform", curl.multiPerform) &&
                Resolve(library, "curl_multi_poll", curl.multiPoll) &&
                Resolve(library, "curl_multi_info_read", curl.multiInfoRead) &&
                Resolve(library, "curl_share_init", curl.shareInit) &&
                Resolve(library, "curl_share_setopt", curl.shareSetopt) &&
                Resolve(library, "curl_share_cleanup", curl.shareCleanup) &&
                Resolve(library, "curl_slist_append", curl.slistAppend) &&
                Resolve(library, "curl_slist_free_all", curl.slistFreeAll) &&
                Resolve(library, "curl_free", curl.free) &&
                Resolve(library, "curl_url", curl.url) &&
                Resolve(library, "curl_url_cleanup", curl.urlCleanup) &&
                Resolve(library, "curl_url_get", curl.urlGet) &&
                Resolve(library, "curl_url_set", curl.urlSet);
  return curl;
}

// Loaded once, by the first caller, whatever thread it runs on.
const CurlLibrary& Curl() {
  static const CurlLibrary kCurl = LoadCurl();
  return kCurl;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().loaded ? Curl().globalInit(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup() {
  if (Curl().loaded) Curl().globalCleanup();
}

CURL* curl_easy_init() { return Curl().loaded ? Curl().easyInit() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Curl().loaded) Curl().easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (Curl().loaded) Curl().easyReset(handle);
}

// The option's number tells the type of its one argument, as in libcurl:
// long, a pointer (data or callback), curl_off_t, or a blob's address.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = Curl().easySetopt(handle, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = Curl().easySetopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = Curl().easySetopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode result = Curl().easyGetinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().loaded ? Curl().easyStrerror(code) : "libcurl.so.4 could not be loaded";
}

CURLM* curl_multi_init() { return Curl().loaded ? Curl().multiInit() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().loaded ? Curl().multiCleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl().loaded ? Curl().multiAddHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl().loaded ? Curl().multiRemoveHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().loaded ? Curl().multiPerform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extraFds[], unsigned int extraCount,
                          int timeoutMs, int* ready) {
  return Curl().loaded ? Curl().multiPoll(multi, extraFds, extraCount, timeoutMs, ready)
                       : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return Curl().loaded ? Curl().multiInfoRead(multi, left) : nullptr;
}

CURLSH* curl_share_init() { return Curl().loaded ? Curl().shareInit() : nullptr; }

// The option tells the type of its one argument, as in libcurl: a lock
// data kind (an int), a lock or unlock callback, or the callbacks' pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!Curl().loaded) return CURLSHE_NOT_BUILT_IN;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode result = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = Curl().shareSetopt(share, option, va_arg(arguments, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      result = Curl().shareSetopt(share, option, va_arg(arguments, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      result = Curl().shareSetopt(share, option, va_arg(arguments, curl_unlock_function));
      break;
    case CURLSHOPT_USERDATA:
      result = Curl().shareSetopt(share, option, va_arg(arguments, void*));
      break;
    default:
      break;
  }
  va_end(arguments);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return Curl().loaded ? Curl().shareCleanup(share) : CURLSHE_NOT_BUILT_IN;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return Curl().loaded ? Curl().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (Curl().loaded) Curl().slistFreeAll(list);
}

void curl_free(void* pointer) {
  if (Curl().loaded) Curl().free(pointer);
}

CURLU* curl_url() { return Curl().loaded ? Curl().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (Curl().loaded) Curl().urlCleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return Curl().loaded ? Curl().urlGet(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().loaded ? Curl().urlSet(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
