<html>
<head><title>Support</title></head>
<body>
<img src="<PICPATH>\dm_logo.bmp">
<p>%DATA_WARNING%</p>
<form method=post action="%FORM_URL%">
<table>
%FORM_DATA%
</table>
<input type=submit value="%BUT_SUBMIT%">
</form>
<p><small>%LAB_COPYRIGHT%</small></p>
</body>
</html>
