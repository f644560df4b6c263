// The out-of-line parts of Beast, compiled once here instead of inline in every file that
// includes it (kavo_core defines BOOST_BEAST_SEPARATE_COMPILATION for every target that
// links it).
#include <boost/beast/src.hpp>
