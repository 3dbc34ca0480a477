/* Added to the linker's own script for the release program (CMakeLists.txt): GCC's version text
   ("GCC: (GNU) 12-posix"), which every object file of the program, the static C++ runtime's
   included, carries in its .rdata$zzz section, is left out instead of joining .rdata. Nothing
   reads it; ELF builds keep it in .comment, which is removed there. */
SECTIONS
{
  /DISCARD/ : { *(.rdata$zzz) }
}
INSERT BEFORE .rdata;
