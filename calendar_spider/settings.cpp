// The deployment settings, read from the environment when the module starts:
// the calendar service's host, the MySQL hosts, account, database and
// password, and the fetch's time limit. They become URL, WRITE_MYSQL_ARGS and
// MYSQL_HOSTS.
#include "spider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvanta {

namespace {

// Seconds the fetch waits to connect and for each read; held here rather
// than in the module namespace, which callers see as a fixed set of names.
double timeout_seconds = 30.0;

// A deployment setting; unset and empty both mean the default.
const char *setting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool read_timeout() {
    const char *text = setting("CORVANTA_HTTP_TIMEOUT", nullptr);
    if (!text) return true;
    double value = PyOS_string_to_double(text, nullptr, nullptr);
    if (PyErr_Occurred()) PyErr_Clear();
    if (!(std::isfinite(value) && value > 0)) {
        PyErr_Format(PyExc_ValueError,
                     "CORVANTA_HTTP_TIMEOUT must be a positive number of seconds: not '%s'", text);
        return false;
    }
    timeout_seconds = value;
    return true;
}

// https://<host>/..., the host checked as the MySQL hosts are: a scheme or a
// path in it would make a URL that fails later, and less clearly.
bool bind_url(Handle module) {
    const char *text = setting("CORVANTA_API_HOST", "localhost");
    std::string host = trimmed(text), name;
    long port;
    if (!split_host(host, false, name, port)) {
        PyErr_Format(PyExc_ValueError,
                     "CORVANTA_API_HOST must be host[:port] ([v6addr]:port for an IPv6 address), "
                     "without a scheme or a path, the port from 1 to 65535: not '%s'",
                     text);
        return false;
    }
    Ref url = Ref::steal(PyStr_FromFormat("https://%s/apiv1/finance/macrodatas", host.c_str()));
    if (!url) return false;
    return py::bind(module, url_key, url);
}

// ---- the password ----

constexpr const char *password_setting = "CORVANTA_MYSQL_PASSWORD";
constexpr const char *password_file_setting = "CORVANTA_MYSQL_PASSWORD_FILE";
constexpr const char *credentials_setting = "CREDENTIALS_DIRECTORY";
// The name of the password among the credentials systemd hands a service.
constexpr const char *credential_name = "corvanta-mysql-password";
// Far more than any password; a file past it is the wrong file.
constexpr std::size_t longest_secret = 65536;

bool secret_error(const char *source, const std::string &path, const char *what) {
    PyErr_Format(PyExc_ValueError, "%s: '%s' %s", source, path.c_str(), what);
    return false;
}

// The content of the file at path, one trailing newline (\n or \r\n)
// dropped. A file that is not there is no error when absent_ok (out stays
// empty); anything else that keeps it from being read is a ValueError
// naming source and the file.
bool read_secret(const char *source, const std::string &path, bool absent_ok, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && absent_ok) return true;
    int error = 0;
    if (fd >= 0) {
        char buffer[4096];
        ssize_t got = 0;
        while (out.size() <= longest_secret &&
               ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
            if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        }
        if (got < 0) error = errno;
        close(fd);
    } else {
        error = errno;
    }
    if (error) {
        out.clear();
        return secret_error(source, path,
                            (std::string("cannot be read: ") + std::strerror(error)).c_str());
    }
    if (out.size() > longest_secret)
        return secret_error(source, path, "is longer than 65536 bytes");
    if (out.find('\0') != std::string::npos) return secret_error(source, path, "holds a NUL byte");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

// The password: CORVANTA_MYSQL_PASSWORD, else the file CORVANTA_MYSQL_PASSWORD_FILE
// names, else the service's credential, else none (the login then fails).
// Two settings naming two passwords is a mistake to point out, not to choose in.
bool read_password(std::string &out, const char *&source) {
    const char *given = setting(password_setting, nullptr);
    const char *file = setting(password_file_setting, nullptr);
    if (given && file) {
        PyErr_Format(PyExc_ValueError, "%s and %s are both set: set one of them", password_setting,
                     password_file_setting);
        return false;
    }
    source = password_setting;
    if (given) {
        out = given;
        return true;
    }
    if (file) {
        source = password_file_setting;
        return read_secret(source, file, false, out);
    }
    const char *credentials = setting(credentials_setting, nullptr);
    if (!credentials) return true;
    source = credentials_setting;
    return read_secret(source, std::string(credentials) + "/" + credential_name, true, out);
}

// The password as the client takes it, the native str. On 3 it must be
// UTF-8; the codec's error would not say which setting held it.
Ref password_text(const std::string &password, const char *source) {
    Ref text = Ref::steal(PyStr_FromStringAndSize(password.data(), password.size()));
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s: the password is not UTF-8 text", source);
    return {};
}

// args["host"] and, when it has one, args["port"]: the first of the hosts.
bool set_first_host(Handle args, Handle hosts) {
    PyObject *first = PyList_GET_ITEM(hosts.ptr(), 0);  // borrowed
    Ref key = py::interned("host");
    if (!key) return false;
    if (!py::set_item(args, key, PyTuple_GET_ITEM(first, 0))) return false;
    PyObject *port = PyTuple_GET_ITEM(first, 1);  // borrowed
    if (port == Py_None) return true;
    key = py::interned("port");
    if (!key) return false;
    return py::set_item(args, key, port);
}

bool bind_mysql_args(Handle module) {
    Ref hosts = read_mysql_hosts(setting("CORVANTA_MYSQL_HOST", "localhost"));
    if (!hosts) return false;
    std::string password;
    const char *source = nullptr;
    if (!read_password(password, source)) return false;
    Ref passwd = password_text(password, source);
    if (!passwd) return false;
    const struct {
        const char *key, *value;
    } entries[] = {
        {"user", setting("CORVANTA_MYSQL_USER", "develop")},
        {"passwd", nullptr},  // the password read above
        {"db", setting("CORVANTA_MYSQL_DATABASE", "spider_data")},
        // Four-byte UTF-8, so that one emoji does not refuse an event.
        {"charset", "utf8mb4"},
    };
    Ref args = py::dict();
    if (!args) return false;
    if (!set_first_host(args, hosts)) return false;
    for (const auto &entry : entries) {
        Ref key = py::interned(entry.key);
        if (!key) return false;
        Ref value = entry.value ? py::str(entry.value) : Ref::borrow(passwd.ptr());
        if (!value) return false;
        if (!py::set_item(args, key, value)) return false;
    }
    if (!py::bind(module, hosts_key, hosts)) return false;
    return py::bind(module, settings_key, args);
}

}  // namespace

bool bind_settings(Handle module) {
    if (!read_timeout()) return false;
    if (!bind_url(module)) return false;
    return bind_mysql_args(module);
}

double http_timeout() { return timeout_seconds; }

}  // namespace corvanta
