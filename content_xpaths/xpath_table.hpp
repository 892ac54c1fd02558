// The content XPath table: source id -> expression(s) selecting an article body.
#ifndef QUILLERY_XPATH_TABLE_HPP
#define QUILLERY_XPATH_TABLE_HPP

#include "pyref.hpp"

namespace quillery::xpath_table {

// The whole table as a new dict keyed by int source ids, its values str or
// (one new list per id) lists of str. Null with an exception set if memory
// runs out.
py::Ref build();

}  // namespace quillery::xpath_table

#endif
