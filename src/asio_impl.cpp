// The one translation unit that compiles Asio and Beast (separate compilation mode), and Boost.URL
// (which Debian ships as headers only).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
