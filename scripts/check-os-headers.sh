#!/usr/bin/env bash
# The system's logic (daemon/, installer/) reaches the operating system only through the platform
# layer (platform/) or portable libraries. This lists every OS header, OS API or system-only
# preprocessor branch found there, and exits 1 when there is any. Usage: scripts/check-os-headers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# OS headers: POSIX/Linux and Windows.
headers='sys/[a-z_/]+|unistd|arpa/[a-z_]+|netinet/[a-z_]+|net/[a-z_]+|netdb|ifaddrs|poll|fcntl|dirent|'
headers+='pthread|signal|syslog|dlfcn|pwd|grp|spawn|termios|sched|malloc|iconv|langinfo|'
headers+='windows|winsock2?|ws2tcpip|iphlpapi|netioapi|io|direct|process|shellapi|shlobj|tlhelp32|'
headers+='wincrypt|winsvc|winternl|sddl|aclapi|psapi|userenv|wtsapi32|objbase|comdef|wbemidl'
include_re="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${headers})\\.h>"

# The kernel's files, and OS calls that have no portable library form.
path_re='/proc/|/sys/class/'
apis='mallinfo2?|malloc_info|open_memstream|inet_pton|inet_ntop|inet_addr|'
apis+='iconv_open|getifaddrs|localtime_[rs]|gmtime_[rs]|fsync|_commit|fileno|_get_osfhandle|'
apis+='setsockopt|getsockname|sigaction|sigprocmask|pthread_sigmask|fork|execv[pe]?|waitpid|'
apis+='MultiByteToWideChar|WideCharToMultiByte|GetLastError|FormatMessage[AW]?|CreateFile[AW]?|'
apis+='RegOpenKeyEx[AW]?|CertOpenSystemStore[AW]?|WSAStartup|_wfopen'
api_re="(^|[^A-Za-z0-9_])(${apis})([^A-Za-z0-9_]|$)"

# System-only branches belong in platform/win32 (or platform/posix).
branch_re='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)[[:space:]].*(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER|__MINGW)'

# Files allowed to touch the OS, each with its reason.
allowed=(
  # Process-entry glue: blocks the stop signals in the first thread before any other starts, so
  # the platform's dispatcher can sigwait them; the build picks the file for the system.
  daemon/main/process_signals_posix.cc
  daemon/main/process_signals_win.cc
)

is_allowed() {
  local file=$1 entry
  for entry in "${allowed[@]}"; do
    [[ $file == "$entry" ]] && return 0
  done
  return 1
}

offences=0
while IFS= read -r hit; do
  file=${hit%%:*}
  is_allowed "$file" && continue
  echo "$hit"
  offences=$((offences + 1))
done < <(
  find daemon installer -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) \
    -not -path '*/platform/*' -print0 | sort -z |
    xargs -0 grep -nE -e "$include_re" -e "$path_re" -e "$api_re" -e "$branch_re" || true
)

if ((offences > 0)); then
  echo "check-os-headers: $offences use(s) of the operating system outside platform/ (above);" \
    "reach it through the platform layer or a portable library" >&2
  exit 1
fi
echo "check-os-headers: no operating-system use outside platform/"
