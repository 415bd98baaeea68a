// The TLS part of Asio, compiled once for the program (the LAN share server is its only user).
#include <boost/asio/ssl/impl/src.hpp>
