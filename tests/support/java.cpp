// The JVM, jars and library the build prepared for the Java binding tests.
#include "java.h"

#include <fstream>

namespace corvane_test {

JavaSetup java_setup(const std::string& build_dir)
{
    JavaSetup s;
    std::ifstream in(build_dir + "/java-test.env");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "java")
            s.java = value;
        else if (key == "jar")
            s.jar = value;
        else if (key == "tests_jar")
            s.tests_jar = value;
        else if (key == "libdir")
            s.libdir = value;
    }
    s.built = !s.java.empty() && !s.jar.empty() && !s.tests_jar.empty() && !s.libdir.empty();
    return s;
}

std::string jvm_env_prefix()
{
#if defined(__SANITIZE_ADDRESS__)
    return "LD_PRELOAD=\"$(c++ -print-file-name=libasan.so)\" "
           "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1 ";
#else
    return "";
#endif
}

} // namespace corvane_test
