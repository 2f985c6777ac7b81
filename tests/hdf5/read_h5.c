/* Reads one dataset of an HDF5 file through the HDF5 library it is linked with (Debian's, in the
 * tests) and writes its samples, in the dataset's own type and C order, to OUT. A Morvex-compressed
 * dataset needs the plugin on HDF5_PLUGIN_PATH. Exit status 0 on success, 1 on any failure (HDF5
 * prints its error stack to standard error).
 *   read_h5 FILE DATASET OUT */
#include <hdf5.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    hid_t file, dset, ftype, mtype, space;
    hssize_t n;
    size_t size;
    void* buf;
    FILE* out;
    int ok;
    if (argc != 4) return 2;
    file = H5Fopen(argv[1], H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return 1;
    dset = H5Dopen2(file, argv[2], H5P_DEFAULT);
    if (dset < 0) return 1;
    ftype = H5Dget_type(dset);
    mtype = H5Tget_native_type(ftype, H5T_DIR_ASCEND);
    space = H5Dget_space(dset);
    n = H5Sget_simple_extent_npoints(space);
    size = H5Tget_size(mtype);
    buf = malloc((size_t)n * size + 1);
    ok = buf != NULL && H5Dread(dset, mtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) >= 0;
    if (ok) {
        out = fopen(argv[3], "wb");
        ok = out != NULL && fwrite(buf, size, (size_t)n, out) == (size_t)n;
        if (out != NULL) fclose(out);
    }
    free(buf);
    H5Sclose(space);
    H5Tclose(mtype);
    H5Tclose(ftype);
    H5Dclose(dset);
    H5Fclose(file);
    return ok ? 0 : 1;
}
