#include "hdf5/host.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>
#include <vector>

namespace morvex::h5 {
namespace {

template <class F>
bool find(void* handle, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr && missing.empty()) missing = name;
    return fn != nullptr;
}

void resolve(void* handle, Host& h) {
    std::string missing;
    unsigned major = 0, minor = 0, release = 0;
    herr_t (*get_libversion)(unsigned*, unsigned*, unsigned*) = nullptr;
    hid_t (*Eregister_class)(const char*, const char*, const char*) = nullptr;
    hid_t (*Ecreate_msg)(hid_t, H5E_type_t, const char*) = nullptr;
    find(handle, "H5get_libversion", get_libversion, missing);
    find(handle, "H5Pget_chunk", h.Pget_chunk, missing);
    find(handle, "H5Pget_filter_by_id2", h.Pget_filter_by_id2, missing);
    find(handle, "H5Pmodify_filter", h.Pmodify_filter, missing);
    find(handle, "H5Tget_class", h.Tget_class, missing);
    find(handle, "H5Tget_size", h.Tget_size, missing);
    find(handle, "H5Tget_sign", h.Tget_sign, missing);
    find(handle, "H5Tget_order", h.Tget_order, missing);
    find(handle, "H5Tget_precision", h.Tget_precision, missing);
    find(handle, "H5allocate_memory", h.allocate_memory, missing);
    find(handle, "H5free_memory", h.free_memory, missing);
    find(handle, "H5Epush2", h.Epush2, missing);
    find(handle, "H5Eregister_class", Eregister_class, missing);
    find(handle, "H5Ecreate_msg", Ecreate_msg, missing);
    if (!missing.empty()) {
        h.problem = "the HDF5 library that loaded the Morvex filter has no " + missing;
        return;
    }
    // hid_t became 64-bit in 1.10: an older library cannot be called through these declarations.
    if (get_libversion(&major, &minor, &release) < 0 || major < 1 || (major == 1 && minor < 10)) {
        h.problem = "the Morvex filter needs HDF5 1.10 or newer, this is " + std::to_string(major) + "." +
                    std::to_string(minor) + "." + std::to_string(release);
        return;
    }
    h.error_class = Eregister_class("Morvex", "morvex HDF5 filter", "0.1.0");
    if (h.error_class >= 0) {
        h.error_major = Ecreate_msg(h.error_class, H5E_MAJOR, "Morvex filter");
        h.error_minor = Ecreate_msg(h.error_class, H5E_MINOR, "chunk not coded");
    }
    h.usable = true;
}

std::mutex g_mutex;
std::vector<std::pair<const void*, Host*>> g_hosts;  // by the base address of the library

}  // namespace

void Host::report(const char* func, const std::string& message) const {
    if (Epush2 == nullptr || error_major < 0 || error_minor < 0) return;
    Epush2(kDefault, "h5morvex", func, 0, error_class, error_major, error_minor, "%s", message.c_str());
}

const Host& host_for(const void* caller) {
    Dl_info info{};
    const bool located = dladdr(caller, &info) != 0;
    const void* key = located ? info.dli_fbase : nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [base, host] : g_hosts)
        if (base == key) return *host;
    void* handle = nullptr;
    if (located && info.dli_fname != nullptr) handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr || dlsym(handle, "H5Pget_chunk") == nullptr) handle = RTLD_DEFAULT;
    auto* host = new Host();
    resolve(handle, *host);
    g_hosts.emplace_back(key, host);
    return *host;
}

}  // namespace morvex::h5
