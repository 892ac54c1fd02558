// The content XPath table: source id -> expression(s) selecting an article body.
#ifndef QUILLERY_XPATH_TABLE_HPP
#define QUILLERY_XPATH_TABLE_HPP

#include <Python.h>

namespace xpath_table {

// Builds the whole table as a new dict keyed by int source ids, values being
// byte strings or (one new list per id) lists of byte strings. Returns null
// with an exception set if memory runs out.
PyObject *build();

}  // namespace xpath_table

#endif
