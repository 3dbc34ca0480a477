#pragma once
// The pages of a TIFF as the real libtiff measures them on the OCR worker's road, for the fuzz
// target and the unit tests to hold the header reader of src/ocr/image_size.cpp against (the
// service itself links no decoder).
//
// The worker reads a TIFF with Leptonica's pixReadMemFromMultipageTiff, one call per page: each
// call opens the bytes afresh as a memory stream (read and seek, never mapped), goes to the
// page's directory (TIFFSetDirectory(0) for the first, TIFFSetSubDirectory(offset) after),
// decodes it, then reads the next directory and hands back TIFFCurrentDirOffset as the next
// page's offset, 0 at the end. This walks the same road without decoding: a page counts once its
// directory is read, whether or not its pixels could be.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace libtiff_pages {

struct Page {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Road {
    std::vector<Page> pages;  // the pages whose directories libtiff read, in order
    bool endless = false;     // the road came back to a page it had read: the worker never ends
};

namespace detail {

struct Stream {
    std::string_view bytes;
    std::uint64_t at = 0;
};

inline tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
    auto& s = *static_cast<Stream*>(handle);
    if (size < 0 || s.at >= s.bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s.bytes.size() - s.at);
    std::copy_n(s.bytes.data() + s.at, n, static_cast<char*>(data));
    s.at += n;
    return static_cast<tmsize_t>(n);
}

inline tmsize_t write(thandle_t, void*, tmsize_t) {
    return -1;
}

inline toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto& s = *static_cast<Stream*>(handle);
    if (whence == SEEK_SET) s.at = offset;
    if (whence == SEEK_CUR) s.at += offset;
    if (whence == SEEK_END) s.at = s.bytes.size() + offset;
    return s.at;
}

inline int close(thandle_t) {
    return 0;
}

inline toff_t size(thandle_t handle) {
    return static_cast<Stream*>(handle)->bytes.size();
}

inline int map(thandle_t, void**, toff_t*) {
    return 0;  // not mapped, as Leptonica's memory stream
}

inline void unmap(thandle_t, void*, toff_t) {}

inline int quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // handled: nothing printed
}

// `bytes` opened as libtiff opens them for the worker, its first directory read; null when that
// fails.
inline TIFF* open(Stream& stream) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    // A directory of a huge page can ask for huge tables (a strip offset for each row): refused
    // here beyond 256 MB instead of running the fuzzer out of memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{256} << 20);
    TIFF* tif =
        TIFFClientOpenExt("memory", "r", &stream, read, write, seek, close, size, map, unmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

}  // namespace detail

// Walks the pages of `bytes` as the worker does, up to `most` pages.
inline Road read_pages(std::string_view bytes, std::size_t most = 1u << 16) {
    Road road;
    std::set<std::uint64_t> visited;
    std::uint64_t offset = 0;
    while (road.pages.size() < most) {
        detail::Stream stream{bytes};
        TIFF* tif = detail::open(stream);
        if (tif == nullptr) break;
        if ((offset == 0 ? TIFFSetDirectory(tif, 0) : TIFFSetSubDirectory(tif, offset)) == 0) {
            TIFFClose(tif);
            break;
        }
        const std::uint64_t here = TIFFCurrentDirOffset(tif);
        Page page;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
        road.pages.push_back(page);
        TIFFReadDirectory(tif);
        offset = TIFFCurrentDirOffset(tif);
        TIFFClose(tif);
        if (!visited.insert(here).second) {
            road.endless = true;
            break;
        }
        if (offset == 0) break;
    }
    return road;
}

}  // namespace libtiff_pages
