# Time against size for every command, one panel per kind of target and place
# of the tag; the data comes from bench/report.py.
set terminal pngcairo size 1200,900 font "sans,10"
# dir: where report.py put plot.dat and the plot goes (gnuplot -e "dir='...'").
if (!exists("dir")) dir = "bench/results"
set output dir."/scan.png"
set datafile missing "NaN"
set logscale xy
set xlabel "target size (MiB)"
set ylabel "median time (ms)"
set key top left
set grid
set xtics ("1" 1, "64" 64, "1024" 1024)
set xrange [0.8:1300]
set yrange [0.5:1000]
data = dir."/plot.dat"
titles = "'no \"*\", tag at the end' 'no \"*\", no tag' 'a \"*\" every 256 bytes, tag at the end' 'a \"*\" every 256 bytes, no tag'"
set multiplot layout 2,2 title "qvupgrade scan against cat, grep -m1 and ripgrep (warm page cache)"
do for [i=0:3] {
  set title word(titles, i + 1)
  plot data index i using 1:2 with linespoints lw 2 title "qvupgrade", \
       data index i using 1:3 with linespoints title "read(2) and memchr for every \"*\"", \
       data index i using 1:4 with linespoints title "cat (read limit)", \
       data index i using 1:5 with linespoints title "grep -m1", \
       data index i using 1:6 with linespoints title "rg -m1"
}
unset multiplot
