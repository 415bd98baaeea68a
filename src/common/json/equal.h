// Equality of generic JSON values without copying them. Boost.JSON's own object comparison
// copies every member it visits into the left object's memory resource; on a value held in a
// monotonic arena those copies stay until the arena goes, so comparing two whole catalogs
// member by member left a third copy behind.
#pragma once

namespace boost::json {
class value;
}

namespace zorvex::json {

// The same answer as boost::json's operator==: kinds must agree except that signed and unsigned
// integers compare by value; objects compare as unordered maps, arrays element by element.
bool same_value(const boost::json::value& a, const boost::json::value& b);

}  // namespace zorvex::json
