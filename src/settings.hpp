#pragma once
// What a user can set at start-up, with its defaults: written once here, read by the command line
// (which fills it) and by the parts that obey it. Plain values, no behaviour.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The default cap of each OCR run's memory: the address space of each of its processes (Windows:
// their committed memory). A sanitized build's children (the test stand-ins) reserve terabytes of
// address space at start, so no cap can apply to them there.
#ifdef VELK_NO_ADDRESS_SPACE_CAP
inline constexpr std::uint64_t default_ocr_memory = 0;
#else
inline constexpr std::uint64_t default_ocr_memory = std::uint64_t{2} << 30;
#endif

// How long a client connection may keep the server waiting.
struct ConnectionTimeouts {
    std::chrono::seconds header{30};  // from a request's first byte to the end of its head
    std::chrono::seconds body{60};    // between two reads of a body
    std::chrono::seconds idle{120};   // waiting for the next request, or for a reply to move on
};

struct ServerSettings {
    // The IP addresses to listen on; none means this machine's loopback addresses, 127.0.0.1 and
    // ::1 (the latter where the machine has IPv6).
    std::vector<std::string> listen;
    unsigned short port = 8765;
    // Web origins served besides the local and app ones; "null" and "*" as the access policy says.
    std::vector<std::string> allowed_origins;
    // Host names served besides IP addresses, localhost, *.localhost and this machine's name.
    std::vector<std::string> allowed_hosts;
    // Serve clients of other local users too (else they are refused where that can be told).
    bool allow_other_users = false;
    std::uint64_t max_body = 64u << 20;     // request bodies of the routes that read them
    std::uint64_t max_memory = 512u << 20;  // request bodies held at once, all connections together
    ConnectionTimeouts timeouts;
    // One log line per request answered: method, path, status, duration, bytes in and out.
    bool log_requests = false;
};

// Which engine reads an image's text: the warm worker (velk-ocr-worker) where it reads as the
// Tesseract command line found would, else that command line (automatic); or one of them only.
enum class OcrEngine { automatic, command_line, worker };

// Bounds on the work of text extractions, for the whole process.
struct OcrSettings {
    std::size_t jobs = 0;                                      // runs at once; 0: the number of cores
    std::size_t queue = 64;                                    // extractions waiting for a run
    std::chrono::seconds timeout{300};                         // a run is killed after this
    std::uint64_t memory_bytes = default_ocr_memory;           // a run's memory cap (none: 0)
    std::uint64_t max_image_bytes = 64u << 20;                 // larger images are refused
    std::uint64_t max_image_pixels = std::uint64_t{64} << 20;  // an image declaring more is refused
    OcrEngine engine = OcrEngine::automatic;
    std::chrono::seconds worker_idle{60};  // an unused worker exits after this
    bool allow_network_paths = false;      // Windows: image paths on other hosts
};

// Preload requests to the model service.
struct PreloadSettings {
    std::size_t jobs = 4;    // sent at once
    std::size_t queue = 64;  // waiting for their turn
};

// The model service.
struct ModelServiceSettings {
    // --ollama-url, checked by the command line ("http://HOST[:PORT]"); empty: OLLAMA_HOST as the
    // service reads it, else 127.0.0.1:11434.
    std::string url;
    std::chrono::seconds timeout{120};       // each exchange of a query or status request
    std::chrono::seconds start_timeout{30};  // the longest wait for a launched service to answer
};

struct Settings {
    ServerSettings server;
    OcrSettings ocr;
    PreloadSettings preload;
    ModelServiceSettings model;
};
