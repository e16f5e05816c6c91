# The launcher window's widgets, built by plain wish: the baseline of the
# window start benchmark (bench/window_start.py). Same title, geometry, icon,
# theme, styles, fonts and widgets as the launcher's first screen.
wm title . "Vintaro Launcher"
wm geometry . 640x420
wm minsize . 560 380
. configure -background #15131a
if {[llength $argv] > 0} {
    image create photo vl_icon -file [lindex $argv 0]
    wm iconphoto . -default vl_icon
}
catch {ttk::style theme use clam}
ttk::style configure Vintaro.Horizontal.TProgressbar -troughcolor #2a2730 -background #e0a23f \
    -bordercolor #1c1a22 -lightcolor #e0a23f -darkcolor #b07d24 -thickness 10
frame .title -background #15131a -highlightthickness 0 -borderwidth 0
pack .title -fill both -expand 1
label .title.brand -text VINTARO -foreground #e0a23f -background #15131a -font "TkDefaultFont 36 bold"
pack .title.brand -expand 1
frame .bar -background #1c1a22
pack .bar -side bottom -fill x
frame .bar.in -background #1c1a22
pack .bar.in -fill x -padx 18 -pady 14
set ::vl_status "Starting..."
label .bar.in.status -textvariable ::vl_status -foreground #e8e6ea -background #1c1a22 -anchor w \
    -justify left -font "TkDefaultFont 12"
pack .bar.in.status -fill x
ttk::progressbar .bar.in.progress -mode determinate -maximum 1000 -style Vintaro.Horizontal.TProgressbar -value 0
pack .bar.in.progress -fill x -pady "8 12"
frame .bar.in.row -background #1c1a22
pack .bar.in.row -fill x
set ::vl_version ""
label .bar.in.row.version -textvariable ::vl_version -foreground #8a8690 -background #1c1a22 -font "TkDefaultFont 9"
pack .bar.in.row.version -side left
label .bar.in.row.uninstall -text "" -foreground #8a8690 -background #1c1a22 -font "TkDefaultFont 8 underline" \
    -cursor hand2
button .bar.in.row.primary -text PLAY -state disabled -width 14 -font "TkDefaultFont 12 bold" -background #2a2730 \
    -foreground #1a1a1a -activebackground #b07d24 -activeforeground #1a1a1a -relief flat \
    -disabledforeground #8a8690 -borderwidth 0 -highlightthickness 0 -padx 10 -pady 8 -cursor hand2
pack .bar.in.row.primary -side right
set ::vl_lang EN
ttk::combobox .bar.in.row.lang -textvariable ::vl_lang -values "PT EN ES" -width 4 -state readonly
pack .bar.in.row.lang -side right -padx "0 10"
button .bar.in.row.secondary -text "" -relief flat -borderwidth 0 -highlightthickness 0 -padx 8 -pady 8 \
    -background #1c1a22 -foreground #8a8690 -activebackground #1c1a22 -activeforeground #e8e6ea -cursor hand2
