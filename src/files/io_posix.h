#pragma once
// Small descriptor helpers shared by the POSIX file layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Closes the descriptor however the scope is left.
struct Descriptor {
    int Fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : Fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : Fd(other.Fd) { other.Fd = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(Fd, other.Fd);
        return *this;
    }
    ~Descriptor();
    // Closes now; false when the system reports a failure (a delayed write
    // error on some file systems).
    bool Close();
};

// Reads until `want` bytes are in or the input ends; returns the count read,
// or -1 on a failure.
std::int64_t ReadFully(int fd, std::uint8_t* into, std::size_t want);

// Writes all of `data`; false on any failure (a full disk, an I/O error, a
// file past the size limit).
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// The same at a given offset, leaving the file position alone; false
// unless all `size` bytes were read or written.
bool ReadAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t size);
bool WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t size);

// Flushes a folder's names: the folder itself where it could be opened for
// reading (`folder` >= 0), else (a folder that may be written but not
// read) the whole file system it is on, through `file`, any file open
// there. False when the system cannot say it is done.
bool FlushFolder(int folder, int file);

// Copies everything from `from` to `to`, both from their start, and cuts
// `to` to the length copied.
bool CopyWholeFile(int from, int to);

struct stat;
struct ContentDigest;

// Whether two statuses are of the same file.
bool SameFile(const struct stat& a, const struct stat& b);

// The same file, unchanged: same device and inode, size and change time.
bool Unchanged(const struct stat& now, const struct stat& then);

// Whether a file's change (or modification) time falls so close to now that a change made
// later within the same tick of the file system's clock (a whole second on
// some, two on others) would leave it as it is: then only the content can
// tell whether the file changed ("racily clean").
bool ChangedWithinATick(const struct stat& st);

// Digests the whole content of `fd` from its start; false when it cannot be
// read.
bool DigestFile(int fd, ContentDigest& digest);

// A path to what the program's descriptor `fd` is open on, through /proc.
std::string ProcPath(int fd);

// Notes the descriptors the program was started with, then gives each
// standard stream it was started without a stand-in of its own: an empty unnamed file no path can lead to but through the stream
// itself. Its number then cannot go to a file the program opens (console
// text would land in it), and naming the missing stream can be refused.
void ProvideMissingStandardStreams();

// Whether `fd` was open when the program started (before any stand-in was
// given): only those are the user's to name as /dev/fd/N.
bool StartedWithDescriptor(int fd);

// Whether `st` is one of those stand-ins.
bool IsMissingStreamStandIn(const struct stat& st);
