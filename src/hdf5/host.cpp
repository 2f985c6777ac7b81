/*
 * Turns an address inside a calling library into a table of that library's HDF5 functions.
 * host_for finds the loaded object around the address and searches g_hosts; on a miss, resolve
 * fills a new Host through find, then sets usable or leaves the reason in problem. A Host that
 * failed is kept too, so later calls get the same answer without another lookup.
 */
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
    // Keeps the first absent name, but the later lookups still run: with H5Tget_sign absent,
    // Epush2 and the error IDs are still looked up, so report can work on an unusable Host.
    if (fn == nullptr && missing.empty()) missing = name;
    return fn != nullptr;
}

void resolve(void* handle, Host& h) {
    std::string missing;
    unsigned major = 0, minor = 0, release = 0;
    herr_t (*get_libversion)(unsigned*, unsigned*, unsigned*) = nullptr;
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
    find(handle, "H5E_ERR_CLS_g", h.error_class, missing);
    find(handle, "H5E_PLINE_g", h.error_pipeline, missing);
    find(handle, "H5E_SETLOCAL_g", h.error_set_local, missing);
    find(handle, "H5E_CANTFILTER_g", h.error_filter, missing);
    if (!missing.empty()) {
        h.problem = "the HDF5 library that loaded the Morvex filter has no " + missing;
        return;
    }
    // hid_t became 64-bit in 1.10: an older library cannot be called through these declarations.
    if (get_libversion(&major, &minor, &release) < 0 || major < 1 || (major == 1 && minor < 10)) {
        // 1.8.23 ends here, while 2.0.0 passes: minor counts only when major is 1.
        h.problem = "the Morvex filter needs HDF5 1.10 or newer, this is " + std::to_string(major) + "." +
                    std::to_string(minor) + "." + std::to_string(release);
        return;
    }
    h.usable = true;
}

// A library seen before, by where it is loaded and from which file.
struct Known {
    const void* base;
    std::string file;
    Host* host;
};

std::mutex g_mutex;
std::vector<Known> g_hosts;

}  // namespace

void Host::report(Stage stage, const char* func, const std::string& message) const {
    const hid_t* minor = stage == Stage::SetLocal ? error_set_local : error_filter;
    if (Epush2 == nullptr || error_class == nullptr || error_pipeline == nullptr || minor == nullptr) return;
    // Passed through "%s" so that a percent sign in the message is not read as a format directive.
    Epush2(kDefault, "h5morvex", func, 0, *error_class, *error_pipeline, *minor, "%s", message.c_str());
}

const Host& host_for(const void* caller) {
    Dl_info info{};
    const bool located = dladdr(caller, &info) != 0;
    const void* base = located ? info.dli_fbase : nullptr;
    const std::string file = located && info.dli_fname != nullptr ? info.dli_fname : "";
    // Held until the new entry is stored, so two first calls from one library cannot both resolve
    // it.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Known& k : g_hosts)
        if (k.base == base && k.file == file) return *k.host;
    void* handle = nullptr;
    if (!file.empty()) handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // An object that opens but yields no H5Pget_chunk is treated like one that did not open.
    if (handle == nullptr || dlsym(handle, "H5Pget_chunk") == nullptr) handle = RTLD_DEFAULT;
    // Allocated apart from the vector and never deleted: returned references must survive g_hosts
    // growing and moving its entries.
    auto* host = new Host();
    resolve(handle, *host);
    g_hosts.push_back(Known{base, file, host});
    return *host;
}

}  // namespace morvex::h5
