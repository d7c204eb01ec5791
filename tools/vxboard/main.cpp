/*
 * Passes the command line unchanged to VxboardMain, whose result becomes the exit status.
 */
#include "vxboard.h"

int main(int argc, char** argv) {
  return VxboardMain(argc, argv);
}
