// Scratch buffers that a stage keeps per thread from call to call.
// In: a vector and the number of elements the call needs. Out: its storage,
// grown when too small and never shrunk or cleared, so that a call allocates
// and zero-fills only while the buffer still grows; the caller writes every
// element it reads.
#pragma once

#include <cstddef>
#include <vector>

namespace morvex {

template <class T>
T* grown(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace morvex
