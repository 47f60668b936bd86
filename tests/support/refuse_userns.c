/* Runs a program as a system that refuses unprivileged user namespaces would, in one of the two
 * ways Ubuntu 24.04 and its derivatives do (kernel.apparmor_restrict_unprivileged_userns=1), for
 * the program and everything it starts (a seccomp filter is inherited across fork and exec):
 *
 *   refuse-userns refused PROGRAM [ARGUMENTS...]
 *     no user namespace is made: unshare and clone with CLONE_NEWUSER fail with EACCES, and
 *     clone3 fails with ENOSYS (its flags lie in memory a filter cannot read), so that the C
 *     library falls back to clone, whose flags it can;
 *   refuse-userns no-privileges PROGRAM [ARGUMENTS...]
 *     the namespace is made, but nothing privileged works in it: chroot, mount, pivot_root and
 *     setns fail with EPERM.
 *
 * Needs no privilege (PR_SET_NO_NEW_PRIVS). Built static, so that it runs in the minimal systems
 * of the portability tests as it does here. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define ANSWER(value) BPF_STMT(BPF_RET | BPF_K, (value))
#define ERRNO(e) ANSWER(SECCOMP_RET_ERRNO | ((e)&SECCOMP_RET_DATA))

/* Other architectures' calls pass; then the call's number is loaded. */
#define ON_X86_64_LOAD_NR                                                   \
  LOAD(arch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0), \
      ANSWER(SECCOMP_RET_ALLOW), LOAD(nr)

/* The low half of the first argument: where unshare's and clone's flags lie on x86-64. */
#define FIRST_ARGUMENT offsetof(struct seccomp_data, args[0])

static struct sock_filter refused[] = {
    ON_X86_64_LOAD_NR,
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
    ERRNO(ENOSYS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FIRST_ARGUMENT),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
    ERRNO(EACCES),
    ANSWER(SECCOMP_RET_ALLOW),
};

static struct sock_filter no_privileges[] = {
    ON_X86_64_LOAD_NR,
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chroot, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mount, 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pivot_root, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setns, 1, 0),
    ANSWER(SECCOMP_RET_ALLOW),
    ERRNO(EPERM),
};

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "refused") != 0 && strcmp(argv[1], "no-privileges") != 0)) {
    fprintf(stderr, "usage: %s refused|no-privileges PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  struct sock_fprog program;
  if (strcmp(argv[1], "refused") == 0) {
    program = (struct sock_fprog){ARRAY_SIZE(refused), refused};
  } else {
    program = (struct sock_fprog){ARRAY_SIZE(no_privileges), no_privileges};
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("refuse-userns: PR_SET_NO_NEW_PRIVS");
    return 1;
  }
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    perror("refuse-userns: seccomp");
    return 1;
  }
  execvp(argv[2], argv + 2);
  fprintf(stderr, "refuse-userns: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
