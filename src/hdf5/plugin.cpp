// The entry points of the HDF5 filter plugins (plugin.map exports these alone): libh5morvex.so
// hands HDF5 the filter class new datasets are written with; libh5morvex_315.so, built from this
// file with MORVEX_H5_EARLIER_ID_PLUGIN, the class of the first releases' ID (HDF5 asks each
// plugin file for one class).
#include "hdf5/filter.hpp"

extern "C" {

__attribute__((visibility("default"))) morvex::h5::H5PL_type_t H5PLget_plugin_type(void) {
    return morvex::h5::H5PL_TYPE_FILTER;
}

__attribute__((visibility("default"))) const void* H5PLget_plugin_info(void) {
#ifdef MORVEX_H5_EARLIER_ID_PLUGIN
    return &morvex::h5::earlier_filter_class();
#else
    return &morvex::h5::filter_class();
#endif
}

// The class answering to the filter ID of the first releases (315), for hosts that register
// filters themselves rather than search HDF5_PLUGIN_PATH.
__attribute__((visibility("default"))) const void* morvex_hdf5_earlier_filter_info(void) {
    return &morvex::h5::earlier_filter_class();
}

// For programs whose HDF5 does not keep what a filter pushes onto the error stack (HDF5 2.0 pauses
// the stack around filter callbacks, so h5py's exception says only "filter returned failure during
// read"): the filter's last failure on the calling thread (filter.hpp).
__attribute__((visibility("default"))) const char* morvex_hdf5_last_error(void) {
    return morvex::h5::last_failure();
}

}  // extern "C"
