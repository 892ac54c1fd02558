// Method docstrings made at compile time. A default that a signature shows
// is written from the constant the method uses, and the method's name once
// for both its entry and its docstring, so that what help() and
// inspect.signature show cannot drift from what a call does:
//
//   constexpr auto run_doc = py::method_doc(
//       "run", "$module, ", py::join("self, month=", default_month), "Collect ...");
//   PyMethodDef run_def = py::method_def<spider_run>(run_doc);
#ifndef PYDOC_HPP
#define PYDOC_HPP

#include <cstddef>

#include "pyclass.hpp"

namespace py {

// At most N - 1 characters and the NUL after them, built in a constant
// expression.
template <std::size_t N>
struct Text {
    char chars[N] = {};
    std::size_t size = 0;

    constexpr Text() = default;
    constexpr Text(const char (&s)[N]) {  // NOLINT: implicit, as a literal is text
        append(s, N - 1);
    }
    constexpr void append(const char *s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) chars[size++] = s[i];
    }
};

template <std::size_t N>
Text(const char (&)[N]) -> Text<N>;

template <std::size_t A, std::size_t B>
constexpr Text<A + B - 1> operator+(const Text<A> &a, const Text<B> &b) {
    Text<A + B - 1> out;
    out.append(a.chars, a.size);
    out.append(b.chars, b.size);
    return out;
}

template <std::size_t A, std::size_t B>
constexpr Text<A + B - 1> operator+(const Text<A> &a, const char (&b)[B]) {
    return a + Text(b);
}

// The decimal digits of a value, as a signature shows a default.
constexpr Text<21> decimal(long value) {
    char digits[20] = {};
    std::size_t n = 0;
    // Worked on the negative side, which holds every long.
    long rest = value < 0 ? value : -value;
    do {
        digits[n++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    Text<21> out;
    if (value < 0) out.append("-", 1);
    while (n > 0) out.append(&digits[--n], 1);
    return out;
}

template <std::size_t N>
constexpr Text<N> text_of(const char (&s)[N]) {
    return Text(s);
}
constexpr Text<21> text_of(long value) { return decimal(value); }

// The pieces, literals and integers, one after the other.
template <typename... Pieces>
constexpr auto join(const Pieces &...pieces) {
    return (Text("") + ... + text_of(pieces));
}

// A method's name and its docstring, both kept where the PyMethodDef made
// from them points: at namespace scope, for the life of the process.
template <std::size_t N, std::size_t D>
struct MethodDoc {
    Text<N> name;
    Text<D> doc;
};

template <std::size_t N, std::size_t D>
constexpr MethodDoc<N, D> method_doc_of(const char (&name)[N], const Text<D> &doc) {
    return {Text(name), doc};
}

// "name(params)", a blank line, then the text: the docstring as help()
// shows it, and a call line that inspect.signature leaves alone (for a
// default that a signature line cannot hold).
template <std::size_t N, std::size_t P, std::size_t T>
constexpr auto call_line_doc(const char (&name)[N], const Text<P> &params, const char (&text)[T]) {
    return method_doc_of(name, Text(name) + "(" + params + ")\n\n" + text);
}

// On 3 the head is the line that inspect.signature reads, the "$"-marked
// first name of c_self being the C function's own self, which binding
// hides (a module is always hidden): "name(c_self params)\n--\n\n". 2.7
// shows a docstring as written, so there it is the plain call line.
template <std::size_t N, std::size_t S, std::size_t P, std::size_t T>
constexpr auto method_doc(const char (&name)[N], const char (&c_self)[S], const Text<P> &params,
                          const char (&text)[T]) {
    if constexpr (py3)
        return method_doc_of(name, Text(name) + "(" + c_self + params + ")\n--\n\n" + text);
    else
        return call_line_doc(name, params, text);
}

template <std::size_t N, std::size_t S, std::size_t P, std::size_t T>
constexpr auto method_doc(const char (&name)[N], const char (&c_self)[S], const char (&params)[P],
                          const char (&text)[T]) {
    return method_doc(name, c_self, Text(params), text);
}

template <std::size_t N, std::size_t P, std::size_t T>
constexpr auto call_line_doc(const char (&name)[N], const char (&params)[P],
                             const char (&text)[T]) {
    return call_line_doc(name, Text(params), text);
}

// The entry of a keyword-taking method named and documented by doc, which
// must outlive it (a temporary would leave it pointing nowhere).
template <PyObject *(*F)(PyObject *, PyObject *, PyObject *), std::size_t N, std::size_t D>
PyMethodDef method_def(const MethodDoc<N, D> &doc) {
    return method_def<F>(doc.name.chars, doc.doc.chars);
}
template <PyObject *(*F)(PyObject *, PyObject *, PyObject *), std::size_t N, std::size_t D>
PyMethodDef method_def(const MethodDoc<N, D> &&) = delete;

}  // namespace py

#endif
