/* The Morvex plugin across a restart of the HDF5 library that loaded it: reads DATASET of GOOD on a
 * thread of its own that then ends, closes the library (H5close unloads every plugin it opened that
 * no live thread still holds), interrupts the plugin's idle worker thread with a signal (so that it
 * returns from its sleep into the plugin's code), then reads the dataset again (the library starts
 * anew and loads the plugin again) and a damaged copy, whose read must fail with the plugin's
 * message on the error stack (printed to standard error).
 * Exit status 0 when both reads of GOOD agree and DAMAGED fails, 1 otherwise; a plugin whose code
 * is unmapped under its running threads ends with SIGSEGV instead.
 *   reload_h5 GOOD DAMAGED DATASET */
#define _POSIX_C_SOURCE 200809L
#include <hdf5.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "../clib/wake_workers.h"

/* The samples of `name` in `path` in their native type, or NULL (with *bytes 0) when the read fails. */
static void* read_all(const char* path, const char* name, size_t* bytes) {
    hid_t file, dset, ftype, mtype, space;
    void* buf = NULL;
    *bytes = 0;
    file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return NULL;
    dset = H5Dopen2(file, name, H5P_DEFAULT);
    if (dset >= 0) {
        ftype = H5Dget_type(dset);
        mtype = H5Tget_native_type(ftype, H5T_DIR_ASCEND);
        space = H5Dget_space(dset);
        *bytes = (size_t)H5Sget_simple_extent_npoints(space) * H5Tget_size(mtype);
        buf = malloc(*bytes + 1);
        if (buf != NULL && H5Dread(dset, mtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) < 0) {
            free(buf);
            buf = NULL;
            *bytes = 0;
        }
        H5Sclose(space);
        H5Tclose(mtype);
        H5Tclose(ftype);
        H5Dclose(dset);
    }
    H5Fclose(file);
    return buf;
}

struct read_job {
    const char *path, *name;
    void* samples;
    size_t bytes;
};

static void* read_job_run(void* arg) {
    struct read_job* job = arg;
    job->samples = read_all(job->path, job->name, &job->bytes);
    return NULL;
}

int main(int argc, char** argv) {
    pthread_t reader;
    struct read_job first;
    size_t second_bytes, damaged_bytes;
    void *second, *damaged;
    int woken, ok;
    if (argc != 4) return 2;

    /* The first read starts the plugin's worker pool. It runs on a thread that ends before H5close,
     * so that no thread-local state of that thread keeps the plugin loaded. */
    first.path = argv[1];
    first.name = argv[3];
    if (pthread_create(&reader, NULL, read_job_run, &first) != 0 || pthread_join(reader, NULL) != 0) return 1;
    if (first.samples == NULL) return 1;
    if (H5close() < 0) return 1;

    woken = wake_workers(1);

    second = read_all(argv[1], argv[3], &second_bytes);
    damaged = read_all(argv[2], argv[3], &damaged_bytes);
    ok = woken == 1 && second != NULL && damaged == NULL && second_bytes == first.bytes &&
         memcmp(first.samples, second, first.bytes) == 0;
    free(first.samples);
    free(second);
    free(damaged);
    return ok ? 0 : 1;
}
