// The few HDF5 types and constants the filter plugin uses, declared here instead of taken from
// HDF5's headers: the plugin builds without libhdf5-dev (a wheel build has no HDF5), and it must
// not bind to the HDF5 it was built against anyway, only to the one that loads it (see host.hpp).
// These declarations are the stable plugin ABI of HDF5 1.10 to 1.14: hid_t is 64-bit since 1.10
// (the host's version is checked before any call), H5Z_class2_t and the callback signatures have
// not changed since 1.8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex::h5 {

using hid_t = std::int64_t;
using herr_t = int;
using htri_t = int;
using hsize_t = std::uint64_t;
using H5Z_filter_t = int;

inline constexpr hid_t kDefault = 0;  // H5P_DEFAULT, H5E_DEFAULT

enum H5PL_type_t : int { H5PL_TYPE_ERROR = -1, H5PL_TYPE_FILTER = 0 };
enum H5T_class_t : int { H5T_INTEGER = 0, H5T_FLOAT = 1 };
enum H5T_sign_t : int { H5T_SGN_NONE = 0, H5T_SGN_2 = 1 };
enum H5T_order_t : int { H5T_ORDER_LE = 0, H5T_ORDER_BE = 1 };

inline constexpr unsigned kFlagOptional = 0x0001;  // H5Z_FLAG_OPTIONAL
inline constexpr unsigned kFlagReverse = 0x0100;   // H5Z_FLAG_REVERSE: the filter runs on read
inline constexpr int kMaxRank = 32;                // H5S_MAX_RANK

using H5Z_can_apply_func_t = htri_t (*)(hid_t dcpl_id, hid_t type_id, hid_t space_id);
using H5Z_set_local_func_t = herr_t (*)(hid_t dcpl_id, hid_t type_id, hid_t space_id);
using H5Z_func_t = std::size_t (*)(unsigned int flags, std::size_t cd_nelmts, const unsigned int cd_values[],
                                   std::size_t nbytes, std::size_t* buf_size, void** buf);

struct H5Z_class2_t {
    int version;  // H5Z_CLASS_T_VERS, 1
    H5Z_filter_t id;
    unsigned encoder_present;
    unsigned decoder_present;
    const char* name;
    H5Z_can_apply_func_t can_apply;
    H5Z_set_local_func_t set_local;
    H5Z_func_t filter;
};

}  // namespace morvex::h5
