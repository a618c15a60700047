// Boost.JSON and Boost.URL compiled into the Windows build (no prebuilt MinGW libraries).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
