/*
 * Runs the desktop application; once run_desktop_app returns, the exit status is 0.
 */
#include "host/host.hpp"

int main() { orvel::host::run_desktop_app(); }
