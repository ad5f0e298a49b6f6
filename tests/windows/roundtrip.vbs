' Scripting client: compresses BMP and TIFF files through the control and decompresses them again.
' Usage: cscript //nologo roundtrip.vbs DATADIR   (outputs go to DATADIR\vbs; run.sh compares them)
Option Explicit
Dim ctrl, dir, passed, failed, cases, c, r, src, cmp, img
dir = WScript.Arguments(0)
passed = 0
failed = 0

Sub Check(ok, name)
  If ok Then
    passed = passed + 1
    WScript.Echo "ok   " & name
  Else
    failed = failed + 1
    WScript.Echo "FAIL " & name
  End If
End Sub

Set ctrl = CreateObject("KORVANTA.KorvantaCtrl.1")
Check IsObject(ctrl), "CreateObject KORVANTA.KorvantaCtrl.1"

' source, ratio, lType, output name, image extension
cases = Array( _
  Array("colour.bmp", 1, 1, "colour_r1", "bmp"), _
  Array("colour.bmp", 10, 1, "colour_r10", "bmp"), _
  Array("grey.bmp", 5, 1, "grey_r5", "bmp"), _
  Array("colour.tif", 20, 2, "tif_r20", "tif"), _
  Array("geo.tif", 1, 2, "geo_r1", "tif"))

For Each c In cases
  src = dir & "\" & c(0)
  cmp = dir & "\vbs\" & c(3) & ".cmp"
  img = dir & "\vbs\" & c(3) & "." & c(4)
  r = ctrl.CompressImageOut(src, cmp, c(1), c(2))
  Check r = 1, "CompressImageOut " & c(0) & " ratio " & c(1) & " lType " & c(2) & " returns 1 (" & r & ")"
  r = ctrl.DeCompressImageOut(cmp, img)
  Check r = 1, "DeCompressImageOut " & c(3) & ".cmp returns 1 (" & r & ")"
Next

' A file whose tile budgets rate control chose (made by the Linux command)
r = ctrl.DeCompressImageOut(dir & "\ref_colour_rate.cmp", dir & "\vbs\colour_rate.bmp")
Check r = 1, "DeCompressImageOut ref_colour_rate.cmp returns 1 (" & r & ")"

r = ctrl.DeCompressImageOut(dir & "\vbs\missing.cmp", dir & "\vbs\missing.bmp")
Check r = 0, "DeCompressImageOut of a missing file returns 0"

WScript.Echo passed & " passed, " & failed & " failed"
