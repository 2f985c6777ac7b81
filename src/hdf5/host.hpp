// The HDF5 library that calls the plugin. In: the address of code that called one of the
// plugin's callbacks. Out: that library's functions, looked up by name in it at run time.
//
// The plugin links no HDF5: a process may hold more than one (h5py's wheel brings its own, loaded
// privately, beside the system's), and a filter must allocate, report errors and read properties
// in the library whose pipeline runs it. So each callback passes its return address; the shared
// object that contains it is the calling HDF5, found with dladdr and opened again with
// RTLD_NOLOAD. If that fails (a static HDF5 inside an executable) the global scope is searched.
// Each library is resolved once and kept for the life of the process (the plugin is never unloaded,
// see CMakeLists.txt), keyed by its load address and file name.
//
// Errors go onto the caller's stack under HDF5's own error class, major "Data filters", as HDF5's
// filters report theirs. Their IDs are read from the library's globals at each report: HDF5 hands
// out new IDs each time it starts again after H5close (and gives the old values to other objects),
// so an ID kept from an earlier start would file the message under something else, or nothing.
#pragma once

#include <cstdarg>
#include <string>

#include "hdf5/h5_abi.hpp"

namespace morvex::h5 {

struct Host {
    // Properties and types (set_local).
    int (*Pget_chunk)(hid_t plist, int max_ndims, hsize_t dims[]) = nullptr;
    herr_t (*Pget_filter_by_id2)(hid_t plist, H5Z_filter_t id, unsigned* flags, std::size_t* cd_nelmts,
                                 unsigned cd_values[], std::size_t namelen, char name[],
                                 unsigned* filter_config) = nullptr;
    herr_t (*Pmodify_filter)(hid_t plist, H5Z_filter_t filter, unsigned flags, std::size_t cd_nelmts,
                             const unsigned cd_values[]) = nullptr;
    H5T_class_t (*Tget_class)(hid_t type_id) = nullptr;
    std::size_t (*Tget_size)(hid_t type_id) = nullptr;
    H5T_sign_t (*Tget_sign)(hid_t type_id) = nullptr;
    H5T_order_t (*Tget_order)(hid_t type_id) = nullptr;
    std::size_t (*Tget_precision)(hid_t type_id) = nullptr;
    // Buffers handed to and from the pipeline.
    void* (*allocate_memory)(std::size_t size, bool clear) = nullptr;
    herr_t (*free_memory)(void* mem) = nullptr;
    // Error stack, and the library's globals holding the IDs of its error class and messages.
    herr_t (*Epush2)(hid_t err_stack, const char* file, const char* func, unsigned line, hid_t cls_id,
                     hid_t maj_id, hid_t min_id, const char* msg, ...) = nullptr;
    const hid_t* error_class = nullptr;     // H5E_ERR_CLS_g
    const hid_t* error_pipeline = nullptr;  // H5E_PLINE_g: "Data filters"
    const hid_t* error_set_local = nullptr; // H5E_SETLOCAL_g: "Error from filter 'set local' callback"
    const hid_t* error_filter = nullptr;    // H5E_CANTFILTER_g: "Filter operation failed"

    bool usable = false;    // every function found and the version supported
    std::string problem;    // why not, when not

    enum class Stage { SetLocal, Filter };
    // Pushes `message` onto the calling thread's HDF5 error stack (when the host can take it).
    void report(Stage stage, const char* func, const std::string& message) const;
};

// The HDF5 library containing `caller` (a return address inside it).
const Host& host_for(const void* caller);

}  // namespace morvex::h5
