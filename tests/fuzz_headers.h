// The standard and Boost.JSON headers most fuzz objects parse, precompiled once with the fuzz
// objects' own flags (cmake/fuzz.cmake). Only headers outside the project: a source still
// includes what it uses.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
