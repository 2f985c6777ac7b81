// Strided 2-D views over borrowed memory and owned row-major arrays.
// In: a pointer with a shape and element strides (negative allowed).
// Out: element access, rectangular sub-views, copies between layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace morvex {

// A non-owning 2-D view. Strides are in elements, not bytes, and may be
// negative (reversed rows or columns) or zero-sized dimensions may carry any
// stride. Indexing is unchecked: callers validate extents at the stage entry.
template <class T>
struct View2D {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // elements between row i and row i + 1
    std::ptrdiff_t col_stride = 1;  // elements between column j and j + 1

    constexpr View2D() = default;
    constexpr View2D(T* d, std::size_t r, std::size_t c, std::ptrdiff_t rs, std::ptrdiff_t cs)
        : data(d), rows(r), cols(c), row_stride(rs), col_stride(cs) {}

    // A const view of a mutable one.
    template <class U>
        requires(std::is_same_v<T, const U>)
    constexpr View2D(const View2D<U>& o)
        : data(o.data), rows(o.rows), cols(o.cols), row_stride(o.row_stride), col_stride(o.col_stride) {}

    // Row-major contiguous view of r by c elements.
    static constexpr View2D contiguous(T* d, std::size_t r, std::size_t c) {
        return View2D(d, r, c, static_cast<std::ptrdiff_t>(c), 1);
    }

    constexpr std::size_t size() const { return rows * cols; }
    constexpr bool empty() const { return rows == 0 || cols == 0; }
    constexpr T* row(std::size_t i) const { return data + static_cast<std::ptrdiff_t>(i) * row_stride; }
    constexpr T& operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    // Rows [r0, r0 + nr), columns [c0, c0 + nc).
    constexpr View2D sub(std::size_t r0, std::size_t c0, std::size_t nr, std::size_t nc) const {
        T* p = (nr == 0 || nc == 0) ? data : &(*this)(r0, c0);
        return View2D(p, nr, nc, row_stride, col_stride);
    }
    // True when every row occupies adjacent memory (column stride 1, or a
    // single column).
    constexpr bool rows_contiguous() const { return cols <= 1 || col_stride == 1; }
};

// An owned row-major array. The storage is zero-filled on construction
// (uninitialized() leaves it as it is).
// Allocation failure throws std::bad_alloc (the Python boundary turns it into
// MemoryError).
template <class T>
class Array2D {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Array2D() = default;
    Array2D(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
        const std::size_t n = checked_size(rows, cols);
        if (n != 0) {
            void* p = std::calloc(n, sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            data_.reset(static_cast<T*>(p));
        }
    }

    // An array whose storage is left as malloc gives it, for a producer that
    // writes every element before anyone reads one (a decoder filling its
    // output): no zero-fill of memory that is about to be overwritten.
    static Array2D uninitialized(std::size_t rows, std::size_t cols) {
        Array2D a;
        a.rows_ = rows;
        a.cols_ = cols;
        const std::size_t n = checked_size(rows, cols);
        if (n != 0) {
            void* p = std::malloc(n * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            a.data_.reset(static_cast<T*>(p));
        }
        return a;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return rows_ * cols_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator()(std::size_t i, std::size_t j) { return data_[i * cols_ + j]; }
    const T& operator()(std::size_t i, std::size_t j) const { return data_[i * cols_ + j]; }
    T* row(std::size_t i) { return data_.get() + i * cols_; }
    const T* row(std::size_t i) const { return data_.get() + i * cols_; }

    View2D<T> view() { return View2D<T>::contiguous(data_.get(), rows_, cols_); }
    View2D<const T> view() const { return View2D<const T>::contiguous(data_.get(), rows_, cols_); }

    // Hands the buffer to a new owner, which must release it with std::free.
    T* release() {
        rows_ = cols_ = 0;
        return data_.release();
    }

    static std::size_t checked_size(std::size_t rows, std::size_t cols) {
        if (cols != 0 && rows > SIZE_MAX / sizeof(T) / cols) throw std::bad_alloc();
        return rows * cols;
    }

private:
    struct FreeDeleter {
        void operator()(T* p) const { std::free(p); }
    };
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::unique_ptr<T[], FreeDeleter> data_;
};

// Copies src into dst element by element; both must have the same shape.
// Rows with unit column stride on both sides are copied in bulk.
template <class T>
void copy_view(View2D<const T> src, View2D<T> dst) {
    for (std::size_t i = 0; i < src.rows; ++i) {
        const T* s = src.row(i);
        T* d = dst.row(i);
        if (src.col_stride == 1 && dst.col_stride == 1) {
            if (src.cols != 0) std::memcpy(d, s, src.cols * sizeof(T));
        } else {
            for (std::size_t j = 0; j < src.cols; ++j) d[j * dst.col_stride] = s[j * src.col_stride];
        }
    }
}

}  // namespace morvex
