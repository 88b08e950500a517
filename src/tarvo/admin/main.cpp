// tarvo-admin: the operator CLI.
#include <iostream>

#include "tarvo/admin/admin.hpp"

int main(int argc, char** argv) { return tarvo::admin::run(argc, argv, std::cout, std::cerr); }
