// The entry points of the HDF5 filter plugin, libh5morvex.so (plugin.map exports these alone).
#include "hdf5/filter.hpp"

extern "C" {

__attribute__((visibility("default"))) morvex::h5::H5PL_type_t H5PLget_plugin_type(void) {
    return morvex::h5::H5PL_TYPE_FILTER;
}

__attribute__((visibility("default"))) const void* H5PLget_plugin_info(void) {
    return &morvex::h5::filter_class();
}

// For programs whose HDF5 does not keep what a filter pushes onto the error stack (HDF5 2.0 pauses
// the stack around filter callbacks, so h5py's exception says only "filter returned failure during
// read"): the filter's last failure on the calling thread (filter.hpp).
__attribute__((visibility("default"))) const char* morvex_hdf5_last_error(void) {
    return morvex::h5::last_failure();
}

}  // extern "C"
