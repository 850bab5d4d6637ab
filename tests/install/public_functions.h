// The functions that the public header declares, read from the header
// itself, for the tests that check what is installed for each of them.
#ifndef TESTS_INSTALL_PUBLIC_FUNCTIONS_H
#define TESTS_INSTALL_PUBLIC_FUNCTIONS_H

#include <set>
#include <string>

std::set<std::string> public_functions();

#endif
