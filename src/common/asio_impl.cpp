// Asio and Beast are compiled once, here, at the bottom of the module graph, instead of in every
// file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
