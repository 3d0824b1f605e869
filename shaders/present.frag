#version 460
uniform vec3 u;
uniform sampler2D fr;
out vec4 c;
void main()
{
    c = pow(texture(fr, gl_FragCoord.xy / u.xy) / u.z, vec4(1.0 / 2.2));
}
