# bash completion for brimctl. brimctl writes the script itself from its command table
# (`brimctl completion bash`), so it never falls behind the program; this file loads it from the
# brimctl on PATH (or $BRIMCTL). Source it, or put `source <(brimctl completion bash)` in ~/.bashrc.
if _brimctl_script=$("${BRIMCTL:-brimctl}" completion bash 2>/dev/null); then
  eval "$_brimctl_script"
fi
unset _brimctl_script
