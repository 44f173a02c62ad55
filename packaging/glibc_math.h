/* Force-included into every file of a wheel build (packaging/wheel-deps.sh).
 *
 * zig's runtime library carries its own sin, exp, log and the like, and once it
 * is linked in for anything else (128-bit division, half-precision conversion)
 * those would take the place of glibc's and give other bits than a build with
 * g++. So every libm call binds to glibc:
 * - exp, log, pow (new versions in glibc 2.29) and hypot, hypotf (2.35) differ
 *   between versions in what they give for invalid arguments (the sign of NaN):
 *   calls go to packaging/glibc_math.c, which finds the newest version that the
 *   running glibc has, as a build with g++ against that glibc binds;
 * - the others name the newest version of the function in glibc 2.28. */
#pragma once

#ifdef __cplusplus
#define NUV_NOTHROW noexcept
extern "C" {
#else
#define NUV_NOTHROW
#endif
double exp(double) NUV_NOTHROW __asm__("nuv_glibc_exp");
double log(double) NUV_NOTHROW __asm__("nuv_glibc_log");
double pow(double, double) NUV_NOTHROW __asm__("nuv_glibc_pow");
double hypot(double, double) NUV_NOTHROW __asm__("nuv_glibc_hypot");
float hypotf(float, float) NUV_NOTHROW __asm__("nuv_glibc_hypotf");
#ifdef __cplusplus
}
#endif

__asm__(".symver ceil,ceil@GLIBC_2.2.5");
__asm__(".symver ceilf,ceilf@GLIBC_2.2.5");
__asm__(".symver cos,cos@GLIBC_2.2.5");
__asm__(".symver cosf,cosf@GLIBC_2.2.5");
__asm__(".symver exp2,exp2@GLIBC_2.2.5");
__asm__(".symver exp2f,exp2f@GLIBC_2.27");
__asm__(".symver exp10,exp10@GLIBC_2.2.5");
__asm__(".symver expf,expf@GLIBC_2.27");
__asm__(".symver fabs,fabs@GLIBC_2.2.5");
__asm__(".symver fabsf,fabsf@GLIBC_2.2.5");
__asm__(".symver floor,floor@GLIBC_2.2.5");
__asm__(".symver floorf,floorf@GLIBC_2.2.5");
__asm__(".symver fma,fma@GLIBC_2.2.5");
__asm__(".symver fmaf,fmaf@GLIBC_2.2.5");
__asm__(".symver fmax,fmax@GLIBC_2.2.5");
__asm__(".symver fmaxf,fmaxf@GLIBC_2.2.5");
__asm__(".symver fmin,fmin@GLIBC_2.2.5");
__asm__(".symver fminf,fminf@GLIBC_2.2.5");
__asm__(".symver fmod,fmod@GLIBC_2.2.5");
__asm__(".symver fmodf,fmodf@GLIBC_2.2.5");
__asm__(".symver log10,log10@GLIBC_2.2.5");
__asm__(".symver log10f,log10f@GLIBC_2.2.5");
__asm__(".symver log2,log2@GLIBC_2.2.5");
__asm__(".symver log2f,log2f@GLIBC_2.27");
__asm__(".symver logf,logf@GLIBC_2.27");
__asm__(".symver round,round@GLIBC_2.2.5");
__asm__(".symver roundf,roundf@GLIBC_2.2.5");
__asm__(".symver sin,sin@GLIBC_2.2.5");
__asm__(".symver sincos,sincos@GLIBC_2.2.5");
__asm__(".symver sincosf,sincosf@GLIBC_2.2.5");
__asm__(".symver sinf,sinf@GLIBC_2.2.5");
__asm__(".symver sqrt,sqrt@GLIBC_2.2.5");
__asm__(".symver sqrtf,sqrtf@GLIBC_2.2.5");
__asm__(".symver tan,tan@GLIBC_2.2.5");
__asm__(".symver tanf,tanf@GLIBC_2.2.5");
__asm__(".symver trunc,trunc@GLIBC_2.2.5");
__asm__(".symver truncf,truncf@GLIBC_2.2.5");
