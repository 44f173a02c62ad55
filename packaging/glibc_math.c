/* The functions that packaging/glibc_math.h sends here, each bound at load time
 * to the newest version the running glibc has (falling back to the first,
 * GLIBC_2.2.5, which every glibc has). Compiled into wheel builds only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

static void* newest(const char* name, const char* version) {
  void* function = dlvsym(RTLD_DEFAULT, name, version);
  if (function == NULL) function = dlvsym(RTLD_DEFAULT, name, "GLIBC_2.2.5");
  if (function == NULL) abort(); /* no libm: the module cannot have loaded */
  return function;
}

static double (*exp_function)(double);
static double (*log_function)(double);
static double (*pow_function)(double, double);
static double (*hypot_function)(double, double);
static float (*hypotf_function)(float, float);

/* Before any C++ static initialiser of the module (priority 101 runs first). */
__attribute__((constructor(101))) static void bind_newest(void) {
  exp_function = (double(*)(double))newest("exp", "GLIBC_2.29");
  log_function = (double(*)(double))newest("log", "GLIBC_2.29");
  pow_function = (double(*)(double, double))newest("pow", "GLIBC_2.29");
  hypot_function = (double(*)(double, double))newest("hypot", "GLIBC_2.35");
  hypotf_function = (float(*)(float, float))newest("hypotf", "GLIBC_2.35");
}

double nuv_glibc_exp(double x) { return exp_function(x); }
double nuv_glibc_log(double x) { return log_function(x); }
double nuv_glibc_pow(double x, double y) { return pow_function(x, y); }
double nuv_glibc_hypot(double x, double y) { return hypot_function(x, y); }
float nuv_glibc_hypotf(float x, float y) { return hypotf_function(x, y); }
