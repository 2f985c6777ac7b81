// The configuration step of every encode and decode call.
//   In:  the call's CodecParams and the requested thread count (0: MORVEX_THREADS decides).
//   Out: the CodecConfig for the block drivers; the first call of the process also builds the global
//        worker pool. May write one-line notices straight to file descriptor 2; never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/params/codec_params.hpp"

namespace morvex {

class CallStop;

// The call's CodecParams as one read-only copy that every block task of the
// call holds, released with the last holder; and the call's stop, if it can
// be stopped (codec/pool/stop.hpp), owned by the caller.
struct CodecConfig {
    std::shared_ptr<const CodecParams> shared_params;
    CallStop* stop = nullptr;
};

// Whether configure may write its notices (the MORVEX_THREADS warning, the pool lines) to standard
// error: the Python module does; the C library, which must never print, does not.
enum class Notices : bool { Write, Quiet };

CodecConfig configure(const CodecParams& params, std::uint64_t threads, Notices notices = Notices::Write);

// The thread count of one call: `threads` when it is positive; else the value of MORVEX_THREADS
// (`env_value`, nullptr when unset) trimmed of Unicode white space and read as a decimal number with
// an optional "+"; else 1. An unset or non-UTF-8 value gives 1 silently; an invalid value or 0 gives 1
// and stores the warning line (with its newline) in *warning_out, which is cleared otherwise.
std::uint64_t resolve_thread_count(std::uint64_t threads, const char* env_value, std::string* warning_out);

}  // namespace morvex
