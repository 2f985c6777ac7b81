// The Morvex HDF5 filter classes and the message of their last failure. Two front ends hand the
// classes to an HDF5 library: the plugin files (plugin.cpp) that HDF5 loads from HDF5_PLUGIN_PATH, and
// morvex.compute, which registers it with the HDF5 that h5py loaded, so that a Python process codes
// its HDF5 chunks with the same codec, pool and instruction-set state as its other calls.
#pragma once

#include "hdf5/h5_abi.hpp"

namespace morvex::h5 {

// The class new datasets are written with, and the one answering to the filter ID of the first
// releases (315), which files written then carry.
const H5Z_class2_t& filter_class();
const H5Z_class2_t& earlier_filter_class();

// The message of the filter's last failure on the calling thread, "" when its last callback there
// succeeded; valid until the filter next runs on that thread.
const char* last_failure();

}  // namespace morvex::h5
